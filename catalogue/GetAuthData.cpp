/*
 * Forwards to CAuthData::GetInstance, returning the relay's process-wide authentication state.
 */
#include "catalogue/GetAuthData.h"

#include "relay/plugins/AuthData.h"

CAuthData* GetAuthData() { return CAuthData::GetInstance(); }
