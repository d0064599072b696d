// The support bundle's archive, read back with minizip's own reader (the
// process tests open real bundles with Python's zipfile), and the end of a
// rotated log.
#include "diagnose/support_bundle.h"

#include <gtest/gtest.h>
#include <unzip.h>

#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace vortlin {
namespace {

// Every entry of the archive in `bytes`, in order, with its content.
std::vector<std::pair<std::string, std::string>> entries(const std::string& bytes) {
  // The archive is opened by path, so the bytes are first written to a temporary file, whose
  // folder has to outlive the reads below.
  testing::TempDir dir;
  const std::string path = dir.write("bundle.zip", bytes);
  std::vector<std::pair<std::string, std::string>> out;
  unzFile zip = unzOpen64(path.c_str());
  EXPECT_NE(zip, nullptr);
  if (zip == nullptr) return out;
  // Any code other than UNZ_OK ends the walk, the end of the list as well as an error, so callers
  // check the number of entries themselves.
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    char name[256];
    unz_file_info64 info{};
    EXPECT_EQ(unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0), UNZ_OK);
    EXPECT_EQ(info.compression_method, Z_DEFLATED) << name;
    EXPECT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    // The size comes from the archive's own record of the entry, so the read below must return
    // exactly this many bytes.
    std::string content(info.uncompressed_size, '\0');
    EXPECT_EQ(unzReadCurrentFile(zip, content.data(), static_cast<unsigned>(content.size())),
              static_cast<int>(content.size()));
    // Minizip reports a CRC mismatch here, and only once the entry has been read to its end, so
    // this close must follow the full read.
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC of " << name;
    out.emplace_back(name, std::move(content));
  }
  unzClose(zip);
  return out;
}

TEST(SupportBundle, HoldsTheTableOfContentsAndEveryFileScrubbed) {
  // One repeated letter deflates to almost nothing, so 307,200 bytes must shrink below the limit
  // of 30,720 checked below; a stored entry would not.
  const std::string big(300 * 1024, 'x');
  const std::vector<BundleFile> files = {
      {"diagnostico.txt", "el diagnóstico", "✓ paso\n"},
      {"agente/status.json", "el estado", "{\"token\":\"SECRET-TOKEN-123\"}"},
      {"agent.log", "registro", big + " key ADMIN-KEY-456\n"},
  };
  auto bytes = supportBundle(files, {"SECRET-TOKEN-123", "ADMIN-KEY-456"}, 1'800'000'000);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_LT(bytes->size(), big.size() / 10) << "entries are deflated";
  const auto got = entries(*bytes);
  // The three files given plus the table of contents, which comes first.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, kBundleContentsName);
  for (const BundleFile& f : files) {
    EXPECT_NE(got[0].second.find(f.name + "\n    " + f.description), std::string::npos) << got[0].second;
  }
  EXPECT_EQ(got[1].first, "diagnostico.txt");
  EXPECT_EQ(got[1].second, "✓ paso\n");
  EXPECT_EQ(got[2].first, "agente/status.json");
  EXPECT_EQ(got[2].second, "{\"token\":\"[secreto retirado]\"}");
  EXPECT_EQ(got[3].second, big + " key [secreto retirado]\n");
  // This covers the table of contents too, not just the files that carried the secrets.
  for (const auto& [name, content] : got) {
    EXPECT_EQ(content.find("SECRET-TOKEN-123"), std::string::npos) << name;
    EXPECT_EQ(content.find("ADMIN-KEY-456"), std::string::npos) << name;
  }
}

// Lines are taken from the newer text first and the older one fills the gap: with a count of 3, "x
// y z" and "a b" give "z a b". An older text without a final newline gets one, so "z" and "a" stay
// separate lines, while a newer text without one is returned without it.
TEST(SupportBundle, TheLogsLastLinesComeFromTheRotatedFileWhenTheCurrentOneIsShort) {
  struct Case {
    const char* older;
    const char* newer;
    std::size_t count;
    const char* want;
  } cases[] = {
      {"", "a\nb\nc\n", 2, "b\nc\n"},  {"", "a\nb\nc", 2, "b\nc"},
      {"", "a\nb\n", 5, "a\nb\n"},     {"x\ny\nz\n", "a\nb\n", 3, "z\na\nb\n"},
      {"x\ny\nz", "a\n", 2, "z\na\n"}, {"x\ny\n", "a\nb\nc\n", 3, "a\nb\nc\n"},
      {"x\n", "", 2, "x\n"},           {"", "", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lastLines(c.older, c.newer, c.count), c.want) << c.older << "|" << c.newer << "|" << c.count;
  }
}

}  // namespace
}  // namespace vortlin
