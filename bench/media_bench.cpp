// The media library's hot paths, each against its bare baseline:
//   list_local_clips_10k  the clip list of 10,000 records read from
//                         clips.json and answered as compact JSON, against
//                         reading the file, a RapidJSON DOM parse with UTF-8
//                         validation and a RapidJSON compact write.
//                         Target 1.0.
//   capture_screenshot    a full-screen screenshot of the session's display
//                         (with-desktop.sh: Xvfb 1920x1080) to a PNG file and
//                         its record, against one bare XCB GetImage of the
//                         root, the conversion to RGBA and the same libpng
//                         encode (level 1, adaptive filters) written to a file.
#include <png.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <xcb/xcb.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "bench_support.hpp"
#include "media/clip_library.hpp"
#include "media/screenshots.hpp"
#include "platform/linux/xcb_screen_capture.hpp"
#include "platform/linux/xcb_window_queries.hpp"
#include "platform/whole_file.hpp"
#include "support/library_records.hpp"
#include "wire/command_args.hpp"

namespace fs = std::filesystem;
namespace qc = quorlane::media;

namespace {

struct Folder {
  fs::path path = fs::temp_directory_path() / fmt::format("quorlane-media-bench-{}", ::getpid());
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The root window's pixels by one GetImage, as RGBA, PNG-encoded into a file.
bool bare_capture(xcb_connection_t* c, const xcb_screen_t* screen, const fs::path& file) {
  const std::uint16_t w = screen->width_in_pixels;
  const std::uint16_t h = screen->height_in_pixels;
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, w, h, UINT32_MAX), nullptr);
  if (reply == nullptr) return false;
  const std::uint8_t* bgrx = xcb_get_image_data(reply);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i) {
    rgba[i * 4] = bgrx[i * 4 + 2];
    rgba[i * 4 + 1] = bgrx[i * 4 + 1];
    rgba[i * 4 + 2] = bgrx[i * 4];
    rgba[i * 4 + 3] = 255;
  }
  std::free(reply);
  std::vector<std::uint8_t> out;
  out.reserve(rgba.size());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint16_t row = 0; row < h; ++row)
    png_write_row(png, rgba.data() + static_cast<std::size_t>(row) * w * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Folder folder;
  const fs::path data = folder.path / "data";
  quorlane::testing::write_clips(data, 10'000);
  qc::MediaLibrary library(data);

  quorlane::bench::Comparison list;
  list.name = "list_local_clips_10k";
  list.item = "record";
  list.items_per_round = 10'000;
  list.target = 1.0;
  list.measured = [&] {
    quorlane::bench::keep(quorlane::wire::encode_reply(qc::list_local_clips(library).value()).size());
  };
  list.baseline = [&] {
    const auto bytes = quorlane::platform::read_whole_file(data / "clips.json", UINT64_MAX).value();
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(bytes.data(), bytes.size());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    quorlane::bench::keep(buffer.GetSize());
  };

  // The screenshot: the session's display.
  quorlane::platform::linux_backend::XcbScreenCapture screens;
  quorlane::platform::linux_backend::XcbWindowQueries windows;
  const qc::CaptureSources sources{screens, windows};
  // The capture's closures run where they are awaited, on one thread of
  // a pool that runs just this task.
  boost::asio::thread_pool tasks(1);
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  const xcb_screen_t* screen = nullptr;
  if (xcb_connection_has_error(connection) == 0) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    screen = it.data;
  }
  quorlane::bench::Comparison capture;
  capture.name = "capture_screenshot";
  capture.target = 1.3;
  capture.rounds = 21;
  capture.prepare = [&]() -> std::optional<std::string> {
    if (screen == nullptr) return std::string("no X display");
    return std::nullopt;
  };
  capture.measured = [&] {
    auto shot =
        boost::asio::co_spawn(
            tasks,
            qc::capture_screenshot(library, sources, quorlane::platform::inline_runner(), "fullscreen"),
            boost::asio::use_future)
            .get();
    if (!shot) fmt::print(stderr, "capture_screenshot: {}\n", shot.error());
  };
  capture.baseline = [&] { bare_capture(connection, screen, folder.path / "bare.png"); };
  if (screen != nullptr) {
    fmt::print("display {}x{}\n", screen->width_in_pixels, screen->height_in_pixels);
  }
  const int status = quorlane::bench::run(argc, argv, {list, capture});
  xcb_disconnect(connection);
  return status;
}
