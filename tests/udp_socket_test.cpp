// What a socket tells of the first hop toward a peer: the route's MTU less the headers the peer's
// packets carry, asked in the socket's own network namespace whichever thread asks.
#include "transport/udp_socket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <string>

#include "netlab/command.hpp"
#include "netlab/namespaces.hpp"

namespace {

using nq::transport::SocketAddress;
using nq::transport::UdpSocket;

// Loopback's MTU is 65536; an IPv4 packet holds at most 65535 bytes.
constexpr std::size_t kLoopbackMtu = 65536;
constexpr std::size_t kIpv4LoopbackPayload = 65535 - 28;

SocketAddress address_of(const char* ip, unsigned short port) {
  return SocketAddress::from_endpoint(asio::ip::udp::endpoint(asio::ip::make_address(ip), port));
}

std::shared_ptr<UdpSocket> bind(asio::io_context& context, const char* ip, bool dual_stack) {
  auto bound = UdpSocket::bind(context, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0), dual_stack);
  EXPECT_TRUE(bound) << bound.error().display();
  return bound ? std::move(bound).value() : nullptr;
}

struct HopCase {
  const char* name;
  const char* bound_to;
  bool dual_stack;
  const char* remote;
  std::size_t expected;
};

class FirstHop : public testing::TestWithParam<HopCase> {};

TEST_P(FirstHop, IsTheRoutesMtuLessThePeersHeaders) {
  const HopCase& c = GetParam();
  asio::io_context context;
  auto socket = bind(context, c.bound_to, c.dual_stack);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->first_hop_payload(address_of(c.remote, 4433)), c.expected);
  // Asked again (the probe socket is connected and let go each time) it answers the same.
  EXPECT_EQ(socket->first_hop_payload(address_of(c.remote, 4434)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, FirstHop,
    testing::Values(HopCase{"ipv4", "127.0.0.1", false, "127.0.0.1", kIpv4LoopbackPayload},
                    HopCase{"ipv6", "::1", false, "::1", kLoopbackMtu - 48},
                    // IPv4 peers of a dual-stack socket: their packets carry IPv4 headers.
                    HopCase{"ipv4_through_dual_stack", "::", true, "127.0.0.1", kIpv4LoopbackPayload},
                    HopCase{"ipv4_mapped_through_dual_stack", "::", true, "::ffff:127.0.0.1", kIpv4LoopbackPayload},
                    // An IPv4 socket cannot reach an IPv6 peer: nothing known.
                    HopCase{"ipv6_peer_of_an_ipv4_socket", "127.0.0.1", false, "::1", 0}),
    [](const testing::TestParamInfo<HopCase>& p) { return std::string(p.param.name); });

TEST(FirstHop, NothingIsKnownOnceTheSocketIsClosed) {
  asio::io_context context;
  auto socket = bind(context, "127.0.0.1", false);
  ASSERT_TRUE(socket);
  socket->close();
  EXPECT_EQ(socket->first_hop_payload(address_of("127.0.0.1", 4433)), 0u);
}

// A host may open an endpoint from a thread inside another network namespace and make its later
// calls from threads outside it: the answer is the route of the socket's namespace. Needs root.
TEST(FirstHop, IsAskedInTheSocketsNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  const std::string name = "nqudp-" + std::to_string(::getpid());
  nq::netlab::run_command({"ip", "netns", "del", name});
  nq::netlab::Namespace ns(name);
  nq::netlab::must({"ip", "-n", name, "link", "add", "jumbo0", "type", "veth", "peer", "name", "jumbo1"});
  for (const char* device : {"jumbo0", "jumbo1"})
    nq::netlab::must({"ip", "-n", name, "link", "set", device, "mtu", "9000", "up"});
  nq::netlab::must({"ip", "-n", name, "addr", "add", "10.251.0.1/24", "dev", "jumbo0"});
  asio::io_context context;
  std::shared_ptr<UdpSocket> socket;
  nq::netlab::run_in_namespace(name, [&] { socket = bind(context, "10.251.0.1", false); });
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->first_hop_payload(address_of("10.251.0.2", 4433)), 9000u - 28);
}

}  // namespace
