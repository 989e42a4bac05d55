// Broker URI parsing: accepted forms, defaults, refusals and password masking.

#include <vesk2vidra/BrokerUri.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace v = ketra::vesktools::vesk2vidra;

TEST(BrokerUri, AcceptsRedisAndTcpForms) {
  auto a = v::ParseBrokerUri("redis://localhost");
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.port, 6379);
  EXPECT_EQ(a.db, 0);
  EXPECT_TRUE(a.password.empty());
  EXPECT_EQ(a.Key(), "localhost:6379/0");

  a = v::ParseBrokerUri("redis://:s3cret@10.1.2.3:7000/4");
  EXPECT_EQ(a.host, "10.1.2.3");
  EXPECT_EQ(a.port, 7000);
  EXPECT_EQ(a.db, 4);
  EXPECT_TRUE(a.user.empty());
  EXPECT_EQ(a.password, "s3cret");
  EXPECT_EQ(a.masked_uri, "redis://:***@10.1.2.3:7000/4");
  EXPECT_EQ(a.Key(), "10.1.2.3:7000/4");

  a = v::ParseBrokerUri("REDIS://alice:p%40ss%3Aw@host:1/");
  EXPECT_EQ(a.user, "alice");
  EXPECT_EQ(a.password, "p@ss:w");
  EXPECT_EQ(a.db, 0);
  EXPECT_EQ(a.masked_uri.find("p%40"), std::string::npos);

  a = v::ParseBrokerUri("tcp://127.0.0.1:6380");
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 6380);

  a = v::ParseBrokerUri("redis://[::1]:6390/2");
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 6390);
  EXPECT_EQ(a.db, 2);
}

TEST(BrokerUri, RefusesWithAClearMessageAndNeverShowsThePassword) {
  const auto refused = [](const std::string& uri, const std::string& fragment) {
    try {
      v::ParseBrokerUri(uri);
      ADD_FAILURE() << "accepted " << uri;
    } catch (const std::invalid_argument& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(fragment), std::string::npos) << text;
      EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    }
  };
  refused("rediss://:topsecret@host:6379", "TLS");
  refused("rediss://:topsecret@host:6379", "rediss://:***@host:6379");
  refused("http://host:80", "unsupported scheme 'http'");
  refused("host:6379", "expected redis://");
  refused("tcp://host", "needs a port");
  refused("tcp://:topsecret@host:1", "no credentials");
  refused("redis://:topsecret@host:0", "port");
  refused("redis://:topsecret@host:65536", "port");
  refused("redis://:topsecret@host:12ab", "port");
  refused("redis://:topsecret@:6379", "no host");
  refused("redis://:topsecret@host/x", "database index");
  refused("redis://:topsecret@[::1", "'['");
  refused("redis://:top%4secret@host", "percent");
}

TEST(BrokerUri, MasksPasswordsInAnyText) {
  EXPECT_EQ(v::MaskBrokerUri("redis://:pw@h:1"), "redis://:***@h:1");
  EXPECT_EQ(v::MaskBrokerUri("redis://u:pw@h:1/3"), "redis://u:***@h:1/3");
  EXPECT_EQ(v::MaskBrokerUri("redis://pw@h"), "redis://***@h");
  EXPECT_EQ(v::MaskBrokerUri("redis://h:1"), "redis://h:1");
  EXPECT_EQ(v::MaskBrokerUri("nonsense"), "nonsense");
}
