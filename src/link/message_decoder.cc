// About 450 lines on purpose: the decoder is one Boost.JSON handler (Filler)
// whose event callbacks share its slot stack, text budget and first error;
// spread over files, that state would have to be exposed to all of them.

#include "link/message_decoder.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/event_reader.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "link/frame_format.h"

namespace vortlin {
namespace {

namespace bj = boost::json;
using boost::system::error_code;

constexpr std::array<std::string_view, 11> kKeys = {"type", "request_id", "agent_id", "subdomain",   "token", "method",
                                                    "path", "headers",    "body",     "status_code", "error"};
constexpr int kHeaders = 7;
constexpr int kStatusCode = 9;
constexpr int kUnknown = -1;

// A key longer than this matches no field even by case folding (a letter
// that folds onto an ASCII one takes at most 3 bytes), so no more is kept.
constexpr std::size_t kMaxFieldKeyBytes = 64;
// Number literals are kept only for error texts, cut to this length.
constexpr std::size_t kMaxLiteralBytes = 64;
// A text that grows beyond this while it arrives is given room for the most
// the rest of the document can add, once, instead of being copied as it grows.
constexpr std::size_t kLargeText = 64 * 1024;

// Where the next value goes.
enum class Slot {
  Root,         // the whole document
  Field,        // a member of the message object (field_ says which)
  HeaderList,   // a member of "headers": the list of one header's values
  HeaderValue,  // an item of such a list
  Nowhere,      // passed over: unknown keys, containers being skipped, after an error
};

// The events of one document filling one message.
class Filler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  message m;
  std::string fieldError;                  // the first value of the wrong kind
  std::size_t unreadBytes = 0;             // of the whole text, after the current piece
  std::size_t textBudget = kMaxFrameSize;  // what the field texts may take together

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  bool on_object_begin(error_code&) {
    switch (slot()) {
      case Slot::Root: return enter(Level::Message);
      case Slot::Field:
        if (field_ == kHeaders) return enter(Level::Headers);
        return wrongContainer(json::Kind::Object);
      case Slot::HeaderList:
      case Slot::HeaderValue: return wrongContainer(json::Kind::Object);
      case Slot::Nowhere: return skip();
    }
    return true;
  }
  bool on_array_begin(error_code&) {
    switch (slot()) {
      case Slot::HeaderList: values_ = headerList(); return enter(Level::Values);
      case Slot::Root:
      case Slot::Field:
      case Slot::HeaderValue: return wrongContainer(json::Kind::Array);
      case Slot::Nowhere: return skip();
    }
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return leave(); }
  bool on_array_end(std::size_t, error_code&) { return leave(); }

  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    keyPart(s, false);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    keyPart(s, true);
    carry_.clear();
    if (level() == Level::Message && skipping_ == 0) {
      field_ = keyTooLong_ ? kUnknown : matchField(key_);
      key_.clear();
      keyTooLong_ = false;
    }
    started_ = false;
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    textPart(s, false);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    textPart(s, true);
    carry_.clear();
    started_ = false;
    return true;
  }

  bool on_number_part(bj::string_view s, error_code&) {
    keepLiteral(s);
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, error_code&) {
    keepLiteral(s);
    number(json::Kind::Int64, i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view s, error_code&) {
    keepLiteral(s);
    // Integers within int64 arrive through on_int64; this is only a fallback.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      number(json::Kind::Int64, static_cast<std::int64_t>(u));
    } else {
      number(json::Kind::BigInteger, 0);
    }
    return true;
  }
  bool on_double(double, bj::string_view s, error_code&) {
    keepLiteral(s);
    number(literal_.find_first_of(".eE") != std::string::npos ? json::Kind::Fraction : json::Kind::BigInteger, 0);
    return true;
  }
  bool on_bool(bool, error_code&) {
    scalar(json::Kind::Bool);
    return true;
  }
  bool on_null(error_code&) {
    switch (slot()) {
      case Slot::HeaderList: headerList(); break;
      case Slot::HeaderValue: headerValue(); break;
      default: break;  // null leaves a field as it was
    }
    return true;
  }

 private:
  // The open containers that are kept: the message, its headers, one list.
  enum class Level { Top, Message, Headers, Values };

  Level level() const { return levels_.empty() ? Level::Top : levels_.back(); }

  Slot slot() const {
    if (skipping_ > 0 || !fieldError.empty()) return Slot::Nowhere;
    switch (level()) {
      case Level::Top: return done_ ? Slot::Nowhere : Slot::Root;
      case Level::Message: return field_ == kUnknown ? Slot::Nowhere : Slot::Field;
      case Level::Headers: return Slot::HeaderList;
      case Level::Values: return Slot::HeaderValue;
    }
    return Slot::Nowhere;
  }

  bool enter(Level level) {
    levels_.push_back(level);
    return true;
  }
  bool skip() {
    ++skipping_;
    return true;
  }
  bool leave() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (levels_.empty()) return true;
    levels_.pop_back();
    if (levels_.empty()) done_ = true;
    return true;
  }

  // A container where a field wants something else: the message fails, and
  // the container is passed over.
  bool wrongContainer(json::Kind kind) {
    wrongKind(kind);
    return skip();
  }

  // Records the error for a value of `kind` in the current slot.
  void wrongKind(json::Kind kind) {
    json::Value v;
    v.kind = kind;
    v.text = literal_;
    switch (slot()) {
      case Slot::Root:
        fieldError = "json: cannot unmarshal " + std::string(json::kindName(kind)) + " into a message";
        break;
      case Slot::Field:
        fieldError = json::wrongKind(v, kKeys[static_cast<std::size_t>(field_)],
                                     field_ == kHeaders      ? "map[string][]string"
                                     : field_ == kStatusCode ? "int64"
                                                             : "string")
                         .message();
        break;
      case Slot::HeaderList: fieldError = json::wrongKind(v, "headers", "[]string").message(); break;
      case Slot::HeaderValue: fieldError = json::wrongKind(v, "headers", "string").message(); break;
      case Slot::Nowhere: break;
    }
  }

  void scalar(json::Kind kind) {
    if (slot() != Slot::Nowhere) wrongKind(kind);
    literal_.clear();
  }

  void number(json::Kind kind, std::int64_t value) {
    if (slot() == Slot::Field && field_ == kStatusCode && kind == json::Kind::Int64) {
      m.StatusCode = value;
    } else {
      scalar(kind);
    }
    literal_.clear();
  }

  void keepLiteral(bj::string_view s) {
    if (slot() == Slot::Nowhere || literal_.size() >= kMaxLiteralBytes) return;
    literal_.append(s.data(), std::min(s.size(), kMaxLiteralBytes - literal_.size()));
  }

  // The list of the header being read, emptied (a repeated name replaces
  // the earlier list); nullptr once the headers are too large.
  std::vector<std::string>* headerList() {
    if (m.HeadersTooLarge) return nullptr;
    headerName_ = name_.size();
    countHeaderBytes(headerNameBytes(name_));
    auto* list = &m.Headers[std::move(name_)];
    list->clear();
    return list;
  }

  // A new value in the current list, or nullptr once the headers are too large.
  std::string* headerValue() {
    countHeaderBytes(headerName_ + 4);
    if (values_ == nullptr || m.HeadersTooLarge) return nullptr;
    return &values_->emplace_back();
  }

  // Headers beyond kMaxHeaderBytes are not kept: the request could not be
  // sent, and a frame of empty values would otherwise take ten times its size.
  void countHeaderBytes(std::size_t n) {
    headerBytes_ += n;
    if (headerBytes_ <= kMaxHeaderBytes || m.HeadersTooLarge) return;
    m.HeadersTooLarge = true;
    m.Headers.clear();
    values_ = nullptr;
    target_ = nullptr;
  }

  static int matchField(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] == key) return static_cast<int>(i);
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (json::equalFold(kKeys[i], key)) return static_cast<int>(i);
    }
    return kUnknown;
  }

  std::string* textField() {
    switch (field_) {
      case 0: return &m.Type;
      case 1: return &m.RequestID;
      case 2: return &m.AgentID;
      case 3: return &m.Subdomain;
      case 4: return &m.Token;
      case 5: return &m.Method;
      case 6: return &m.Path;
      case 8: return &m.Body;
      case 10: return &m.Error;
    }
    return nullptr;
  }

  void keyPart(bj::string_view s, bool last) {
    if (skipping_ > 0 || !fieldError.empty()) return;
    if (level() == Level::Message) {
      if (keyTooLong_ || key_.size() + s.size() > kMaxFieldKeyBytes) {
        keyTooLong_ = true;
        return;
      }
      appendText(key_, s, last, false);
    } else if (level() == Level::Headers && !m.HeadersTooLarge) {
      if (!started_) name_.clear();
      started_ = true;
      appendText(name_, s, last, true);
    }
  }

  void textPart(bj::string_view s, bool last) {
    if (!started_) {
      started_ = true;
      target_ = nullptr;
      switch (slot()) {
        case Slot::Field:
          target_ = textField();
          if (target_ == nullptr) {
            wrongKind(json::Kind::String);
          } else {
            fieldTextBytes_ -= target_->size();
            target_->clear();
            if (m.TextsTooLarge) target_ = nullptr;
            bounded_ = true;
          }
          break;
        case Slot::HeaderValue:
          target_ = headerValue();
          bounded_ = false;
          break;
        case Slot::Root:
        case Slot::HeaderList: wrongKind(json::Kind::String); break;
        case Slot::Nowhere: break;
      }
    }
    if (target_ == nullptr) return;
    if (bounded_) {
      appendFieldText(s, last);
      return;
    }
    appendText(*target_, s, last, true);
    if (level() == Level::Values) countHeaderBytes(s.size());
  }

  // Appends a piece of a field's text, unless the field texts would then
  // take more than the whole document: that only happens when invalid UTF-8,
  // 3 bytes per bad byte as U+FFFD, outgrows the text it came in. No request
  // that carries such texts is made, so that text and every later one stop
  // being kept instead of tripling what the frame costs.
  void appendFieldText(std::string_view piece, bool last) {
    const std::size_t before = target_->size();
    if (!appendText(*target_, piece, last, true, before + (textBudget - fieldTextBytes_))) {
      // Emptied, not cut where the piece happened to end: the message is
      // the same however the text arrived.
      m.TextsTooLarge = true;
      fieldTextBytes_ -= before;
      std::string().swap(*target_);
      target_ = nullptr;
      return;
    }
    fieldTextBytes_ += target_->size() - before;
  }

  // Appends a piece of a text with invalid UTF-8 replaced; a sequence cut by
  // the end of the piece waits for the next one. `mayGrow`: the text can be
  // large (it is not a key of the message). False, and nothing appended, when
  // the text would grow beyond `limit` bytes.
  bool appendText(std::string& out, std::string_view piece, bool last, bool mayGrow,
                  std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    if (!carry_.empty()) {
      carry_.append(piece);
      joined_.swap(carry_);
      carry_.clear();
      piece = joined_;
    }
    const std::size_t cut = last ? 0 : utf8::cutSequenceLength(piece);
    const std::string_view whole = piece.substr(0, piece.size() - cut);
    // Replacing bad bytes at most triples a piece: only then is it measured.
    const bool mayPassLimit = out.size() + 3 * whole.size() > limit;
    const bool mayNeedRoom =
        mayGrow && out.size() + 3 * whole.size() > out.capacity() && out.size() + whole.size() > kLargeText;
    // A measured piece is read once up to its first bad byte (for most texts
    // the whole of it): that start is both measured and copied as it is.
    const bool measure = mayPassLimit || mayNeedRoom;
    const std::size_t good = measure ? utf8::validPrefixLength(whole) : 0;
    const std::size_t adding = measure ? good + utf8::validLength(whole.substr(good)) : 0;
    if (mayPassLimit && adding > limit - out.size()) return false;
    if (mayNeedRoom) makeRoom(out, adding, limit);
    out.append(whole.data(), good);
    utf8::appendValid(out, whole.substr(good));
    carry_.assign(piece.substr(whole.size()));
    if (last) grown_ = false;
    return true;
  }

  // Room for a large text that arrives in pieces, taken at most twice
  // instead of letting it double (and be copied) as it grows: first for the
  // rest of the document as it stands, then, once bad bytes (3 bytes each as
  // U+FFFD) outgrow that, for 3 bytes per byte of the rest. Pages never
  // written are never resident.
  void makeRoom(std::string& out, std::size_t adding, std::size_t limit) {
    if (out.size() + adding <= out.capacity()) return;
    const std::size_t factor = grown_ ? 3 : 1;
    out.reserve(std::min(out.size() + adding + factor * unreadBytes, limit));
    grown_ = true;
  }

  std::vector<Level> levels_;
  std::size_t skipping_ = 0;  // open containers being passed over
  bool done_ = false;         // the top-level value is complete
  int field_ = kUnknown;      // the field of the current member of the message
  std::string key_;           // the message member's key being read
  bool keyTooLong_ = false;
  std::string name_;                            // the header name of the current member of "headers"
  std::vector<std::string>* values_ = nullptr;  // the list being filled, or nullptr
  std::size_t headerName_ = 0;                  // the length of its name
  std::size_t headerBytes_ = 0;                 // headers read so far, counted as kMaxHeaderBytes says
  std::string* target_ = nullptr;               // where the string being read goes, or nowhere
  bool started_ = false;                        // a string or key is being read
  bool grown_ = false;                          // the text being read was given room for the rest
  bool bounded_ = false;                        // the text being read is a field's, counted in fieldTextBytes_
  std::size_t fieldTextBytes_ = 0;              // the field texts kept, together
  std::string carry_;                           // bytes of a cut UTF-8 sequence
  std::string joined_;
  std::string literal_;  // the number being read, cut
};

}  // namespace

struct MessageDecoder::Impl {
  json::EventReader<Filler> reader;
  std::size_t total = 0;
  std::size_t written = 0;
};

MessageDecoder::MessageDecoder(std::size_t totalBytes) : impl_(std::make_unique<Impl>()) {
  impl_->total = totalBytes;
  if (totalBytes > 0) impl_->reader.handler().textBudget = totalBytes;
}

MessageDecoder::~MessageDecoder() = default;

void MessageDecoder::write(std::string_view piece) {
  impl_->written += piece.size();
  impl_->reader.handler().unreadBytes = impl_->total > impl_->written ? impl_->total - impl_->written : 0;
  impl_->reader.write(piece);
}

Result<message> MessageDecoder::finish() {
  impl_->reader.handler().unreadBytes = 0;
  if (auto r = impl_->reader.finish(); !r) return fail(std::move(r.error()));
  Filler& f = impl_->reader.handler();
  if (!f.fieldError.empty()) return fail(std::move(f.fieldError));
  return std::move(f.m);
}

}  // namespace vortlin
