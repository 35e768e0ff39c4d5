#pragma once

// The bytes the kernel counts as received on one of this machine's IPv4 TCP
// connections, found by its socket's inode: a client that has its server's
// first reply (a WebSocket client its 101) told apart from one that is only
// connected. None when no such connection is established.

#include <cstdint>
#include <optional>

namespace hub_test {

std::optional<std::uint64_t> tcp_bytes_received(std::uint64_t socket_inode);

}  // namespace hub_test
