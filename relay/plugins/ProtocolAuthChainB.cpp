#include "relay/plugins/ProtocolAuthChainB.h"

#include <algorithm>

CProtocolAuthChainB::CProtocolAuthChainB(const std::string& param) : CProtocolAuthChainA(param, "auth_chain_b") {}

void CProtocolAuthChainB::SetServerInfo(SSRServerInfoArgs info) {
  CObfs::SetServerInfo(std::move(info));
  BuildSizeLists();
}

void CProtocolAuthChainB::BuildSizeLists() {
  uint64_t state[2];
  // The stored key is zero beyond key_len, so a short key reads as zero-padded.
  InitFromHash(state, server_info.key);
  // Each value is one output reduced three times in a row.
  auto draw = [&state] { return static_cast<int32_t>(((Next(state) % 2340) % 2040) % 1440); };
  data_size_list.resize((Next(state) & 7) + 4);
  for (int32_t& v : data_size_list) v = draw();
  std::sort(data_size_list.begin(), data_size_list.end());
  data_size_list2.resize((Next(state) & 15) + 8);
  for (int32_t& v : data_size_list2) v = draw();
  std::sort(data_size_list2.begin(), data_size_list2.end());
}

int CProtocolAuthChainB::RandomDataLength(int length, uint64_t state[2], const uint8_t hash[16]) {
  if (length >= 1440) return 0;
  // Without SetServerInfo the lists come from the (zero) stored key.
  if (data_size_list.empty() || data_size_list2.empty()) BuildSizeLists();
  InitFromHashAndLength(state, hash, length);
  const int target = length + server_info.overhead;

  const size_t count = data_size_list.size();
  const size_t pos = static_cast<size_t>(std::lower_bound(data_size_list.begin(), data_size_list.end(), target) -
                                         data_size_list.begin());
  const size_t final_index = pos + static_cast<size_t>(Next(state) % count);
  if (final_index < count) return data_size_list[final_index] - target;

  const size_t count2 = data_size_list2.size();
  const size_t pos2 = static_cast<size_t>(std::lower_bound(data_size_list2.begin(), data_size_list2.end(), target) -
                                          data_size_list2.begin());
  const size_t final2 = pos2 + static_cast<size_t>(Next(state) % count2);
  if (final2 < count2) return data_size_list2[final2] - target;
  if (final2 < pos2 + count2 - 1) return 0;
  // The last modulus is chosen by the length, as in rule A.
  return RuleATail(length, state);
}
