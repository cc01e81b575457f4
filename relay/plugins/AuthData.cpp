/*
 * Holds one process-wide pair of client id and connection id. GetInstance creates the pair lazily
 * and redraws the ids on every call. Field writes go through one named lock and instance creation
 * through another.
 */
#include "relay/plugins/AuthData.h"

#include "foundation/NamedLock.h"
#include "relay/ciphers/CryptoHelpers.h"

namespace {
CNamedLock g_fields_lock(L"CAuthData", true);
CNamedLock g_instance_lock(L"CAuthData instance", true);
std::atomic<CAuthData*> g_instance{nullptr};
}  // namespace

void CAuthData::NewClientId() {
  uint8_t b[4];
  RandomBytes(b, 4);
  // The four random bytes are read little-endian, so bytes FF CC BB AA give 0xAABBCCFF.
  const uint32_t id = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  CNamedLockGuard hold(g_fields_lock);
  client_id = id;
  // The mask clears the top byte and bit 1: 0xAABBCCFF gives 0x00BBCCFD.
  connection_id = id & 0x00FFFFFDu;
}

void CAuthData::CheckConnectionId() {
  CNamedLockGuard hold(g_fields_lock);
  // NewClientId takes the same lock again while it is held here, which relies on the lock being
  // recursive.
  if (connection_id > 0xFF000000u) NewClientId();
}

CAuthData* CAuthData::GetInstance() {
  CNamedLockGuard hold(g_instance_lock);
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
