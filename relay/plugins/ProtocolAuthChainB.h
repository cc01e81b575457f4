#pragma once
// CProtocolAuthChainB: protocol "auth_chain_b"; auth_chain_a with a padding
// length drawn from two size lists that SetServerInfo derives from the
// cipher key (the same key always gives the same lists).

#include <vector>

#include "relay/plugins/ProtocolAuthChainA.h"

class CProtocolAuthChainB : public CProtocolAuthChainA {
 public:
  explicit CProtocolAuthChainB(const std::string& param);

  void SetServerInfo(SSRServerInfoArgs info) override;
  int RandomDataLength(int length, uint64_t state[2], const uint8_t hash[16]) override;

  std::vector<int32_t> data_size_list;
  std::vector<int32_t> data_size_list2;

 private:
  void BuildSizeLists();
};
