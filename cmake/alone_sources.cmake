# Files that a batch of the unity build cannot take (their file-local names meet another file's,
# or a program links a copy of them), relative to the source root. The native and the Windows
# builds read the same list.
set(orvane_alone_sources
  core/json.cpp core/chain/settlement.cpp core/eip712/eip712_types.cpp core/vault/vault.cpp
  engine/bridge/request_params.cpp engine/bridge/request_queue.cpp engine/chain/history_scan.cpp
  engine/send/call_preview.cpp engine/send/send_quote.cpp engine/startup.cpp
  engine/update/update_check.cpp engine/update/update_status.cpp engine/wallet/wallet_routes.cpp
  testing/http_client.cpp testing/desktop_close.cpp testing/release_server.cpp testing/fault_node.cpp)
