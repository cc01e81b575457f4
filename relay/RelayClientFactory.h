#pragma once
// Builds the relay client that serves a node of the given type for one
// accepted local socket; null for a type the relay cannot serve. The client
// owns the socket once built; on null the caller still owns it.
class CSocksClient;
CSocksClient* CreateRelayClient(int nodeType, int localSocket, const char* user, const char* password);
