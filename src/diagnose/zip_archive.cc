/*
 * Lets minizip write an archive into a string by giving it file callbacks that work on State. The
 * constructor opens it, add writes one entry at a time, and finish closes it and hands the bytes
 * over. A failed open or entry sets State::failed, after which add and finish refuse, so a broken
 * archive does not get out.
 */
#include "diagnose/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "sys/local_time.h"

namespace vortlin {

// minizip writes through these file functions; they keep the archive in a
// string, where it seeks back to complete each entry's header.
struct ZipArchive::State {
  std::string bytes;
  std::size_t position = 0;
  zipFile zip = nullptr;
  bool failed = false;

  // Hands the State given as io.opaque back as the stream, which is how the other callbacks reach
  // it.
  static voidpf open(voidpf opaque, const void*, int) { return opaque; }
  static uLong read(voidpf, voidpf, void*, uLong) { return 0; }
  static uLong write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<State*>(stream);
    // Grows but does not cut: after seeking back to 14 in 100 bytes, writing 12 replaces bytes 14
    // to 25 and the size stays 100.
    if (s->position + size > s->bytes.size()) s->bytes.resize(s->position + size);
    std::memcpy(s->bytes.data() + s->position, buf, size);
    s->position += size;
    return size;
  }
  static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<State*>(stream)->position; }
  static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<State*>(stream);
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = s->position;
    if (origin == ZLIB_FILEFUNC_SEEK_END) base = s->bytes.size();
    if (base + offset > s->bytes.size()) return -1;
    s->position = static_cast<std::size_t>(base + offset);
    return 0;
  }
  static int close(voidpf, voidpf) { return 0; }
  static int error(voidpf, voidpf) { return 0; }
};

ZipArchive::ZipArchive() : s_(std::make_unique<State>()) {
  zlib_filefunc64_def io{};
  io.zopen64_file = &State::open;
  io.zread_file = &State::read;
  io.zwrite_file = &State::write;
  io.ztell64_file = &State::tell;
  io.zseek64_file = &State::seek;
  io.zclose_file = &State::close;
  io.zerror_file = &State::error;
  io.opaque = s_.get();
  s_->zip = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &io);
  s_->failed = s_->zip == nullptr;
}

ZipArchive::~ZipArchive() {
  // Closes an archive that finish did not; s_ outlives this body, so the callbacks still have
  // their State.
  if (s_->zip != nullptr) zipClose(s_->zip, nullptr);
}

Result<> ZipArchive::add(std::string_view name, std::string_view content, std::time_t modified) {
  if (s_->failed) return fail("zip: el archivo no pudo crearse");
  const sys::LocalTime local = sys::localTime(modified);
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(local.wall.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.wall.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.wall.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.wall.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.wall.tm_mon);
  // Zip dates start in 1980: tm_year 70 would be 1970 and becomes 1980, while 124 gives 2024.
  info.tmz_date.tm_year = static_cast<uInt>(std::max(local.wall.tm_year + 1900, 1980));
  const std::string entry(name);
  if (zipOpenNewFileInZip64(s_->zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_DEFAULT_COMPRESSION, content.size() >= 0xffffffffu ? 1 : 0) != ZIP_OK) {
    s_->failed = true;
    return fail("zip: no se pudo añadir " + entry);
  }
  // zipWriteInFileInZip takes at most an unsigned int at a time.
  constexpr std::size_t kPiece = 1 << 20;
  // 2.5 MiB goes out as two pieces of 1 MiB and one of half; empty content skips the loop and
  // leaves an empty entry.
  for (std::size_t at = 0; at < content.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, content.size() - at);
    if (zipWriteInFileInZip(s_->zip, content.data() + at, static_cast<unsigned>(n)) != ZIP_OK) {
      s_->failed = true;
      return fail("zip: no se pudo escribir " + entry);
    }
  }
  if (zipCloseFileInZip(s_->zip) != ZIP_OK) {
    s_->failed = true;
    return fail("zip: no se pudo cerrar " + entry);
  }
  return {};
}

Result<std::string> ZipArchive::finish() {
  if (s_->failed) return fail("zip: el archivo quedó incompleto");
  const int rc = zipClose(s_->zip, nullptr);
  // zipClose frees the handle even when it reports an error, so it is cleared before rc is looked
  // at and the destructor does not close it twice.
  s_->zip = nullptr;
  if (rc != ZIP_OK) return fail("zip: no se pudo cerrar el archivo");
  return std::move(s_->bytes);
}

}  // namespace vortlin
