#include "target/local_target.h"

#include <gtest/gtest.h>

namespace vortlin {
namespace {

TEST(TargetURL, FollowsTheTableOfExamples) {
  struct Case {
    const char* local;
    const char* path;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "/api/items?x=1&y=2", "http://127.0.0.1:8080/api/items?x=1&y=2"},
      {"https://10.0.0.5:443/app", "/login", "https://10.0.0.5:443/app/login"},
      {"https://10.0.0.5:443/app", "x?y", "https://10.0.0.5:443/appx?y"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080", "/x?", "http://127.0.0.1:8080/x"},
      {"http://127.0.0.1:8080", "/a b", "http://127.0.0.1:8080/a%20b"},
      {"http://127.0.0.1:8080", "/a%20b", "http://127.0.0.1:8080/a%2520b"},
      {"http://127.0.0.1:8080/base?k=v", "/p", "http://127.0.0.1:8080/base/p?k=v"},
      {"http://127.0.0.1:8080/base?k=v", "/p?q=1", "http://127.0.0.1:8080/base/p?q=1"},
      {"https://10.0.0.5:443/app/", "/", "https://10.0.0.5:443/app/"},
      {"https://10.0.0.5:443/app/", "", "https://10.0.0.5:443/app"},
      {"http://127.0.0.1:8080", "/keep-_.~$&+,/:;=@/x", "http://127.0.0.1:8080/keep-_.~$&+,/:;=@/x"},
      {"http://127.0.0.1:8080", "/\xc3\xa9#\"<>", "http://127.0.0.1:8080/%C3%A9%23%22%3C%3E"},
      {"http://[::1]:8080", "/v6", "http://[::1]:8080/v6"},
  };
  for (const auto& c : cases) {
    const LocalTarget target = LocalTarget::parse(c.local);
    ASSERT_TRUE(target.url.has_value()) << c.local;
    EXPECT_EQ(buildTargetURL(*target.url, c.path), c.want) << c.local << " + " << c.path;
  }
}

}  // namespace
}  // namespace vortlin
