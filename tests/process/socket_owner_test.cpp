#include "bridge/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bridge/fsutil.h"

namespace orrivel::net {
namespace {

// Rows as /proc/net/tcp prints them on a little-endian machine: a listener on 127.0.0.1:8080, a
// client at 127.0.0.1:40000 of uid 1000 connected to it, and the accepted end (root's) beside it.
constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0\n"
    "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 102 1 0\n"
    "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 103 1 0\n"
    "   3: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  x12        0 104 1 0\n";

TEST(SocketOwner, TheTableRowOfThePeersEndNamesItsOwner) {
  const TableEndpoint listener{"0100007F", "1F90"};
  struct Case {
    const char* name;
    TableEndpoint peer;
    std::expected<uid_t, PeerOwnerError> owner;
  };
  const Case cases[] = {
      {"the client's row, not the accepted end's", {"0100007F", "9C40"}, 1000},
      {"lower-case hex reads the same", {"0100007f", "9c40"}, 1000},
      {"a peer gone from the table", {"0100007F", "9C42"}, std::unexpected(PeerOwnerError::not_found)},
      {"an unreadable uid column", {"0100007F", "9C41"}, std::unexpected(PeerOwnerError::unreadable)},
  };
  for (const auto& c : cases) EXPECT_EQ(find_socket_owner(kTable, c.peer, listener), c.owner) << c.name;
  EXPECT_EQ(find_socket_owner("", {"0100007F", "9C40"}, listener), std::unexpected(PeerOwnerError::not_found));
  // The listener's own row has the listener as its local end: it is not the peer of anyone.
  EXPECT_EQ(find_socket_owner(kTable, listener, {"00000000", "0000"}), 0u);
}

struct Listener {
  fs::UniqueFd fd;
  sockaddr_in address{};
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "listen: " << std::strerror(errno);
  }
  fs::UniqueFd accept_one() const { return fs::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  // A v4 client of this process connected to the listener.
  fs::UniqueFd connect_v4() const {
    fs::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    return client;
  }
};

TEST(SocketOwner, APeerOfThisUserOverV4AndV6IsThisUsers) {
  Listener listener;
  fs::UniqueFd v4 = listener.connect_v4();
  fs::UniqueFd accepted = listener.accept_one();
  ASSERT_TRUE(accepted.valid());
  // The kernel's answer by the address pair, and the tables' where it gives none.
  EXPECT_EQ(loopback_peer_owner(accepted.get()), ::geteuid());
  EXPECT_EQ(table_peer_owner(accepted.get()), ::geteuid());
  EXPECT_EQ(peer_is_own_user(accepted.get()), true);

  // A dual-stack socket reaching the v4 listener through a mapped address is listed in tcp6.
  fs::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!v6.valid()) GTEST_SKIP() << "no IPv6 on this machine";
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = listener.address.sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(::connect(v6.get(), reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped), 0);
  fs::UniqueFd accepted6 = listener.accept_one();
  ASSERT_TRUE(accepted6.valid());
  EXPECT_EQ(loopback_peer_owner(accepted6.get()), ::geteuid());
  EXPECT_EQ(table_peer_owner(accepted6.get()), ::geteuid());
}

TEST(SocketOwner, APeerThatResetItsConnectionIsNotFound) {
  Listener listener;
  fs::UniqueFd client = listener.connect_v4();
  fs::UniqueFd accepted = listener.accept_one();
  ASSERT_TRUE(accepted.valid());
  // A close that lingers not at all resets the connection: nothing of the peer's socket is left.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.reset();
  EXPECT_EQ(loopback_peer_owner(accepted.get()), std::unexpected(PeerOwnerError::not_found));
  EXPECT_EQ(peer_is_own_user(accepted.get()), std::unexpected(PeerOwnerError::not_found));
}

TEST(SocketOwner, APeerOfAnotherUserIsNotThisUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs a privileged test run";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Listener listener;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[1]);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address) != 0) ::_exit(3);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);  // held open until the parent has looked
    ::_exit(0);
  }
  ::close(ready[0]);
  fs::UniqueFd accepted = listener.accept_one();
  ASSERT_TRUE(accepted.valid());
  EXPECT_EQ(loopback_peer_owner(accepted.get()), nobody->pw_uid);
  EXPECT_EQ(table_peer_owner(accepted.get()), nobody->pw_uid);
  EXPECT_EQ(peer_is_own_user(accepted.get()), false);
  ::close(ready[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orrivel::net
