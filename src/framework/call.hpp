#pragma once
// One command call as the host receives it from a page, and its answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "platform/result.hpp"
#include "platform/whole_file.hpp"

namespace quorlane::framework {

using Bytes = std::vector<std::uint8_t>;

// Where the calling page lives: a page of the program's own local origin,
// or a remote page with its full URL.
struct CallOrigin {
  bool local = false;
  std::string url;
};

// The arguments of a call: the JSON text the page sent (an object of named
// arguments) or a raw byte body.
struct CallPayload {
  std::string json = "{}";
  std::optional<Bytes> bytes;

  [[nodiscard]] bool is_bytes() const { return bytes.has_value(); }
};

// The answer of a call: JSON text, raw bytes, or a failure with one text
// (sent to the page as one JSON string). Raw bytes are held in memory, or
// are a whole file opened for reading, sent from the file as the page reads
// them.
struct Answer {
  enum class Kind { Json, Raw, Error };
  Kind kind = Kind::Json;
  std::string text;  // JSON text for Json, the error text for Error
  std::shared_ptr<const Bytes> bytes;
  std::shared_ptr<platform::ReadableFile> file;  // Raw: the bytes' file, in place of `bytes`
  // A file's place among the answers that wait for their fetch, when it was
  // taken before the file was opened (Responder::hold_place).
  std::shared_ptr<const void> place;

  static Answer json(std::string json_text) {
    return {Kind::Json, std::move(json_text), nullptr, nullptr, nullptr};
  }
  static Answer raw(std::shared_ptr<const Bytes> data) {
    return {Kind::Raw, {}, std::move(data), nullptr, nullptr};
  }
  static Answer raw_file(platform::ReadableFile opened) {
    return {Kind::Raw, {}, nullptr, std::make_shared<platform::ReadableFile>(std::move(opened)), nullptr};
  }
  static Answer error(std::string message) {
    return {Kind::Error, std::move(message), nullptr, nullptr, nullptr};
  }
};

// Hands a call's answer to the page, exactly once. The first answer wins and
// later ones are ignored; a responder destroyed without an answer answers
// the failure "command {} ended without an answer" so that no call is left
// hanging. Safe to use from any thread.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // True when this was the call's answer; false when it had been answered
  // (or answers are closed).
  bool respond(Answer answer);

  // Once `closed` is true, the call gets no answer at all (the program is
  // ending): neither a later answer nor the one of a dropped call.
  void close_when(std::shared_ptr<const std::atomic<bool>> closed);

  // Where the answers of raw bytes wait for their fetch, and how a place
  // among them is taken (or why none is left).
  using PlaceTaker = std::function<Result<std::shared_ptr<const void>>()>;
  void take_places_with(PlaceTaker taker);
  // Before a body that answers a file runs: the answer's place, held from
  // now on, so that the file counts among the answers that wait before it
  // is opened and a flood of calls never holds more files than there are
  // places. The text that answers the call when none is left; ok when
  // answers wait nowhere (no place taker).
  [[nodiscard]] Status hold_place();

 private:
  [[nodiscard]] Sink take_sink();

  std::string command_;
  std::mutex mutex_;
  Sink sink_;  // emptied by the one answer
  PlaceTaker place_taker_;
  std::shared_ptr<const void> held_place_;  // given to a file answer, let go with any other
  std::shared_ptr<const std::atomic<bool>> closed_;
};

// What the calling page is: the application it belongs to and the labels of
// its window and web view. A body never learns which page called it; the
// binder uses this to reach the application handle.
struct WebViewRef {
  AppHandle app;
  std::string window_label;
  std::string webview_label;
  // The page load that made the call (WebView::document()); 0 for a call
  // of no page.
  std::uint64_t document = 0;
};

// The permission grants that matched the call. The checker owns their form;
// they travel with the call and no command of this program reads them.
using Grants = std::shared_ptr<const void>;

struct CommandCall {
  std::string name;
  CallPayload payload;
  WebViewRef webview;
  CallOrigin origin;
  Grants grants;
  std::unique_ptr<Responder> responder;
};

}  // namespace quorlane::framework
