#pragma once
// CAuthData: the client id and connection id that every auth protocol of a
// process shares. One instance exists per process; GetInstance creates it on
// the first call (relay start-up) and draws a fresh client id on every call
// (so each connect after a disconnect gets a new one). It is never freed.
// Field updates run under a recursive lock; the protocols increment
// connection_id atomically outside it.

#include <atomic>
#include <cstdint>

class CVerifyData {
 public:
  virtual ~CVerifyData() = default;
  virtual void Unused() {}
};

class CAuthData : public CVerifyData {
 public:
  virtual void NewClientId();
  // Draws a new client id once connection_id has passed 0xFF000000.
  virtual void CheckConnectionId();

  static CAuthData* GetInstance();
  // The instance, or null before GetInstance ran; read without a lock.
  static CAuthData* Current();

  std::atomic<uint32_t> client_id{0};
  std::atomic<uint32_t> connection_id{0};
};
