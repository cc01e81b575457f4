#include "relay/plugins/AuthData.h"

#include <mutex>

#include "relay/ciphers/CryptoHelpers.h"

namespace {
std::recursive_mutex g_fields_lock;
std::recursive_mutex g_instance_lock;
std::atomic<CAuthData*> g_instance{nullptr};
}  // namespace

void CAuthData::NewClientId() {
  uint8_t b[4];
  RandomBytes(b, 4);
  const uint32_t id = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  std::lock_guard<std::recursive_mutex> hold(g_fields_lock);
  client_id = id;
  connection_id = id & 0x00FFFFFDu;
}

void CAuthData::CheckConnectionId() {
  std::lock_guard<std::recursive_mutex> hold(g_fields_lock);
  if (connection_id > 0xFF000000u) NewClientId();
}

CAuthData* CAuthData::GetInstance() {
  std::lock_guard<std::recursive_mutex> hold(g_instance_lock);
  CAuthData* data = g_instance.load();
  if (data == nullptr) {
    data = new CAuthData();
    data->NewClientId();
    g_instance.store(data);
  } else {
    data->NewClientId();
  }
  return data;
}

CAuthData* CAuthData::Current() { return g_instance.load(std::memory_order_acquire); }
