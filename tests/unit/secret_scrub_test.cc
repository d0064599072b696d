/*
 * Checks that scrubSecrets puts a fixed mark in place of each secret, whether it appears raw,
 * JSON-escaped, log-escaped or percent-encoded, and leaves other text alone.
 */
#include "diagnose/secret_scrub.h"

#include <gtest/gtest.h>

namespace vortlin {
namespace {

TEST(SecretScrub, EveryFormASecretTakesInTheAgentsTextsIsReplaced) {
  // The literal is split after \x01 because the "c" of "chars" is a hex digit and would be read as
  // part of the escape.
  const std::string token =
      "tok<en>/with&odd\x01"
      "chars+";
  const std::string text = std::string("raw ") + token +
                           " json tok\\u003cen\\u003e/with\\u0026odd\\u0001chars+"
                           " log tok<en>/with&odd\\x01chars+"
                           " url tok%3Cen%3E%2Fwith%26odd%01chars%2B end";
  const std::string out = scrubSecrets(text, {token});
  EXPECT_EQ(out, "raw [secreto retirado] json [secreto retirado] log [secreto retirado] url [secreto retirado] end");
}

TEST(SecretScrub, SeveralSecretsEachReplacedAndEmptyOnesIgnored) {
  EXPECT_EQ(scrubSecrets("k1 and k22 and k1k22", {"k1", "", "k22"}),
            "[secreto retirado] and [secreto retirado] and [secreto retirado][secreto retirado]");
  EXPECT_EQ(scrubSecrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace vortlin
