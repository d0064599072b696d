/*
 * Builds an archive of scrubbed texts, and separately cuts the tail of a log that spans two files.
 * supportBundle writes a table of contents from the names and descriptions, then adds the files in
 * the given order. The first entry that fails ends the work with its error, so no partial archive
 * is returned.
 */
#include "diagnose/support_bundle.h"

#include "diagnose/secret_scrub.h"
#include "diagnose/zip_archive.h"
#include "runtime/instant_text.h"

namespace vortlin {
namespace {

// Where the last `count` lines of `text` start, and how many it holds when fewer.
std::size_t tailStart(std::string_view text, std::size_t count, std::size_t& found) {
  found = 0;
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;  // the final line feed ends the last line, it starts none
  while (end > 0 && found < count) {
    // Walks back from line feed to line feed. For "a\nb\nc\n" and count 2, end starts at 5, the
    // feeds at 3 and 1 are found, and the tail starts at 2, which is "b\nc\n".
    const std::size_t nl = text.rfind('\n', end - 1);
    ++found;
    if (nl == std::string_view::npos) return 0;
    if (found == count) return nl + 1;
    end = nl;
  }
  return 0;
}

}  // namespace

std::string lastLines(std::string_view older, std::string_view newer, std::size_t count) {
  std::size_t inNewer = 0;
  const std::size_t start = tailStart(newer, count, inNewer);
  std::string out;
  // The older text fills up what the newer lacks: for 5 lines with 2 in newer, 3 are asked of
  // older.
  if (inNewer < count && !older.empty()) {
    std::size_t inOlder = 0;
    out = std::string(older.substr(tailStart(older, count - inNewer, inOlder)));
    // Without this feed the last older line and the first newer one would merge.
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  out += newer.substr(start);
  return out;
}

Result<std::string> supportBundle(const std::vector<BundleFile>& files, const std::vector<std::string>& secrets,
                                  std::time_t now) {
  std::string contents = "Paquete de soporte de Vortlin Links Agent, hecho el " +
                         formatInstant(std::chrono::system_clock::from_time_t(now)) +
                         ".\nNo contiene el token del dispositivo ni la clave de administración.\n\n";
  for (const BundleFile& f : files) contents += f.name + "\n    " + f.description + "\n";
  ZipArchive zip;
  if (auto r = zip.add(kBundleContentsName, scrubSecrets(contents, secrets), now); !r) return fail(r.error());
  for (const BundleFile& f : files) {
    if (auto r = zip.add(f.name, scrubSecrets(f.content, secrets), now); !r) return fail(r.error());
  }
  return zip.finish();
}

}  // namespace vortlin
