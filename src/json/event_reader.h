// JSON text read in pieces through Boost.JSON's basic_parser, with the text
// rules every reader of this program applies: a byte-order mark is refused,
// an escaped UTF-16 surrogate that is not part of a pair reads as U+FFFD,
// nesting deeper than 1000 containers is refused, and the error texts are
// the reader's own ("unexpected end of JSON input", "invalid character 'x'
// after top-level value (offset N)", ...). The handler sees the events and
// decides what to keep, so a document need never be held whole.
// Not thread-safe: one reader per document.
#pragma once

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vortlin::json {

// Deep enough for any document this program exchanges, shallow enough that
// tearing down a tree recursively cannot exhaust a thread's stack.
inline constexpr std::size_t kMaxDepth = 1000;

// Rewrites every escaped surrogate that is not part of a pair to "\ufffd"
// (the same length, so offsets stay true) in text that arrives in pieces. An
// escape cut by the end of a piece is kept back until the next one.
// A piece with nothing to mend or keep back is passed on as it is, uncopied.
class SurrogateMender {
 public:
  // The mended text of `piece` that can be passed on now (valid until the
  // next call). `last`: no more pieces follow.
  std::string_view mend(std::string_view piece, bool last);

 private:
  std::string work_;  // kept back from the last piece, then the piece being mended
  std::string pending_;
  std::string out_;  // what the last call returned
};

// Error texts shared by every reader.
std::string byteOrderMarkError();
std::string syntaxError(std::string_view message, std::string_view piece, std::size_t used, std::size_t offset);
std::string trailingDataError(char c, std::size_t offset);

template <class Handler>
class EventReader {
 public:
  template <class... Args>
  explicit EventReader(Args&&... args) : parser_(options(), std::forward<Args>(args)...) {}

  Handler& handler() { return parser_.handler(); }

  // Passes the next piece of the text to the handler's events. After an
  // error the rest is ignored. The first piece must hold at least 3 bytes
  // unless it is the whole text.
  void write(std::string_view piece) { take(piece, false); }

  // The text has ended: no error, or the first one. With `firstOnly`, what
  // follows the first value is ignored.
  Result<> finish(bool firstOnly = false) {
    take({}, true);
    if (error_.empty() && !firstOnly && !trailing_.empty()) error_ = std::move(trailing_);
    if (!error_.empty()) return fail(std::move(error_));
    return {};
  }

 private:
  static boost::json::parse_options options() {
    boost::json::parse_options o;
    o.max_depth = kMaxDepth;
    o.allow_invalid_utf8 = true;
    return o;
  }

  void take(std::string_view piece, bool last) {
    if (!error_.empty()) return;
    if (offset_ == 0 && !started_) {
      started_ = true;
      if (piece.starts_with("\xEF\xBB\xBF")) {
        error_ = byteOrderMarkError();
        return;
      }
    }
    const std::string_view text = mender_.mend(piece, last);
    if (parser_.done()) {
      checkTrailing(text);
    } else {
      parse(text, last);
    }
    offset_ += text.size();
  }

  void parse(std::string_view text, bool last) {
    boost::system::error_code ec;
    std::size_t used = 0;
    try {
      used = parser_.write_some(!last, text.data(), text.size(), ec);
    } catch (const std::exception& e) {
      error_ = std::string("invalid JSON: ") + e.what();
      return;
    }
    if (ec == boost::json::error::incomplete) {
      error_ = "unexpected end of JSON input";
    } else if (ec) {
      error_ = syntaxError(ec.message(), text, used, offset_ + used);
    } else if (parser_.done() && used < text.size()) {
      checkTrailing(text.substr(used), used);
    }
  }

  // After the value only white space may follow; the first other byte is
  // remembered (a caller reading only the first value ignores it).
  void checkTrailing(std::string_view text, std::size_t skipped = 0) {
    if (!trailing_.empty()) return;
    const std::size_t at = text.find_first_not_of(" \t\r\n");
    if (at != std::string_view::npos) trailing_ = trailingDataError(text[at], offset_ + skipped + at);
  }

  boost::json::basic_parser<Handler> parser_;
  SurrogateMender mender_;
  std::size_t offset_ = 0;  // bytes passed to the parser before the current piece
  bool started_ = false;
  std::string error_;
  std::string trailing_;
};

}  // namespace vortlin::json
