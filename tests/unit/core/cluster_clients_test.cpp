#include "core/cluster_clients.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/server.h"

namespace bf::core {
namespace {

std::shared_ptr<const kube::RestConfig> configFor(const std::string& host) {
  auto cfg = std::make_shared<kube::RestConfig>();
  cfg->host = host;
  return cfg;
}

TEST(ClusterClients, SwitchesUnderReadersAndOldSnapshotsStayWhole) {
  Server srv;
  srv.cluster.reset(Clients{nullptr, nullptr, configFor("one")}, "/kubeconfig", "one");
  EXPECT_EQ(srv.kubeconfigPath(), "/kubeconfig");
  EXPECT_EQ(srv.currentContext(), "one");
  const Clients before = srv.clients();

  // Readers see either context as a whole while switches run.
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Clients c = srv.clients();
        if (c.restCfg->host != "one" && c.restCfg->host != "two") ++mixed;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const std::string name = i % 2 ? "one" : "two";
    srv.cluster.swap(Clients{nullptr, nullptr, configFor(name)}, name);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed, 0);

  // A snapshot taken before a switch keeps the old clients alive and unchanged.
  srv.cluster.swap(Clients{nullptr, nullptr, configFor("two")}, "two");
  EXPECT_EQ(before.restCfg->host, "one");
  EXPECT_EQ(srv.clients().restCfg->host, "two");
  EXPECT_EQ(srv.currentContext(), "two");
  EXPECT_EQ(srv.kubeconfigPath(), "/kubeconfig");  // a switch keeps the file
}

}  // namespace
}  // namespace bf::core
