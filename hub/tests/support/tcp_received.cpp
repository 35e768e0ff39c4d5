#include "support/tcp_received.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace hub_test {
namespace {

// The kernel's number for an established connection in its TCP states.
constexpr unsigned k_established = 1;

class netlink_socket {
public:
    netlink_socket() : _fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~netlink_socket() {
        if (_fd >= 0) ::close(_fd);
    }
    netlink_socket(const netlink_socket&) = delete;
    netlink_socket& operator=(const netlink_socket&) = delete;
    int fd() const noexcept { return _fd; }

private:
    int _fd;
};

// The counter in a socket record's attributes (copied out: the buffer's
// records are only 4-byte aligned).
std::optional<std::uint64_t> bytes_received_in(const char* attributes, std::size_t size) {
    for (std::size_t at = 0; at + sizeof(rtattr) <= size;) {
        rtattr a;
        std::memcpy(&a, attributes + at, sizeof a);
        if (a.rta_len < sizeof a || at + a.rta_len > size) return std::nullopt;
        if (a.rta_type == INET_DIAG_INFO) {
            const std::size_t payload = a.rta_len - RTA_LENGTH(0);
            // An older kernel's record ends before the counter.
            if (payload < offsetof(tcp_info, tcpi_bytes_received) + sizeof(tcp_info::tcpi_bytes_received))
                return std::nullopt;
            tcp_info info{};
            std::memcpy(&info, attributes + at + RTA_LENGTH(0), std::min(payload, sizeof info));
            return info.tcpi_bytes_received;
        }
        at += RTA_ALIGN(a.rta_len);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> tcp_bytes_received(std::uint64_t socket_inode) {
    const netlink_socket s;
    if (s.fd() < 0) return std::nullopt;
    // The kernel answers a dump at once; the bound is for one that does not.
    timeval bound{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << k_established;
    ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask))
        return std::nullopt;
    std::optional<std::uint64_t> found;
    static constexpr std::size_t record_at = NLMSG_LENGTH(0);
    static constexpr std::size_t attributes_at = record_at + NLMSG_ALIGN(sizeof(inet_diag_msg));
    char buffer[64 * 1024];
    for (;;) {
        const auto n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr h;
            std::memcpy(&h, buffer + at, sizeof h);
            if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > size) return std::nullopt;
            if (h.nlmsg_type == NLMSG_DONE) return found;
            if (h.nlmsg_type == NLMSG_ERROR) return std::nullopt;
            if (h.nlmsg_len >= attributes_at) {
                inet_diag_msg m;
                std::memcpy(&m, buffer + at + record_at, sizeof m);
                if (m.idiag_inode == socket_inode)
                    found = bytes_received_in(buffer + at + attributes_at, h.nlmsg_len - attributes_at);
            }
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }
}

}  // namespace hub_test
