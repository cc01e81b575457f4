#pragma once
// GetAuthData: the relay's shared SSR authentication state for the
// disconnect sequence. Each call gives the state a fresh client id (creating
// it on first use), so the next connection starts as a new client. The state
// lives for the whole process; any thread may call this.
class CAuthData;

CAuthData* GetAuthData();
