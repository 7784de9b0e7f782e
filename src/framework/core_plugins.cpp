// The framework's core groups as plugins: app, path, window and webview
// (read-only queries), image, resources, and the refused menu and tray.

#include <fmt/format.h>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QScreen>
#include <QWindow>
#include <cstring>
#include <filesystem>
#include <limits>

#include "framework/app_core.hpp"
#include "framework/plugin_calls.hpp"
#include "framework/plugins/core.hpp"
#include "framework/window.hpp"
#include "platform/result.hpp"
#include "platform/utf8.hpp"

namespace quorlane::framework {
namespace {

using plugins::Reply;
using wire::Json;

// ---------------------------------------------------------------- window, webview

Json xy(double x, double y) {
  // lround rounds to the nearest integer, halves away from zero: 150.5 becomes 151 and -150.5
  // becomes -151. Pages therefore get whole pixels even under a fractional scale.
  return Json::object(
      {{"x", static_cast<std::int64_t>(std::lround(x))}, {"y", static_cast<std::int64_t>(std::lround(y))}});
}
Json wh(double w, double h) {
  return Json::object({{"width", static_cast<std::int64_t>(std::lround(w))},
                       {"height", static_cast<std::int64_t>(std::lround(h))}});
}

// Sizes and positions are physical pixels: logical ones times the scale.
Json monitor_json(const QScreen* screen) {
  // A missing screen becomes JSON null, which lets callers pass primaryScreen() or a window's
  // screen() without a check of their own.
  if (screen == nullptr) return nullptr;
  // The scale is the screen's own, so with mixed scales each monitor is converted by its own
  // factor: 1920x1080 logical pixels at 1.5 are reported as 2880x1620.
  const double scale = screen->devicePixelRatio();
  const QRect all = screen->geometry();
  const QRect work = screen->availableGeometry();
  Json out = Json::object();
  out["name"] = screen->name().toStdString();
  out["position"] = xy(all.x() * scale, all.y() * scale);
  out["size"] = wh(all.width() * scale, all.height() * scale);
  // availableGeometry leaves out what the desktop reserves, such as a task bar, so the work area
  // can be smaller than the screen and start at another corner.
  out["workArea"] = Json::object({{"position", xy(work.x() * scale, work.y() * scale)},
                                  {"size", wh(work.width() * scale, work.height() * scale)}});
  out["scaleFactor"] = scale;
  return out;
}

// Finds the window a query is about: the one named by the optional `label` argument, or the
// calling page's own window when no label came. An unknown label is an error, so a success holds a
// non-null pointer.
Result<Window*> target_window(const CommandCall& call, const wire::CommandArgs& args) {
  QUORLANE_TRY(label, wire::decode_optional_text_arg(call.name, "label", args));
  // value_or gives a temporary string; binding it to a const reference keeps it alive until the
  // function returns.
  const std::string& name = label->value_or(call.webview.window_label);
  Window* window = call.webview.app.get_window(name);
  if (window == nullptr)
    return std::unexpected(fmt::format("window not found: {}", platform::echo_text(name)));
  return window;
}

// Answers in two stages. Commands about the application, the screens or the cursor come first and
// read no label; the rest need a window, so target_window runs once before them. An unknown
// command together with an unknown label is therefore answered with the missing window, not with
// the unknown command.
Reply window_command(std::string_view command, const CommandCall& call, const wire::CommandArgs& args) {
  AppCore& core = call.webview.app.core();
  if (command == "get_all_windows") {
    Json labels = Json::array();
    for (Window* w : core.windows()) labels.push_back(w->label());
    return plugins::json_reply(labels);
  }
  if (command == "available_monitors") {
    Json all = Json::array();
    for (const QScreen* screen : QGuiApplication::screens()) all.push_back(monitor_json(screen));
    return plugins::json_reply(all);
  }
  if (command == "primary_monitor")
    return plugins::json_reply(monitor_json(QGuiApplication::primaryScreen()));
  if (command == "cursor_position") {
    const QPoint at = QCursor::pos();
    const QScreen* screen = QGuiApplication::screenAt(at);
    // screenAt gives null when the point lies on no screen; the position is then sent unscaled
    // instead of failing.
    const double scale = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    return plugins::json_reply(xy(at.x() * scale, at.y() * scale));
  }
  if (command == "monitor_from_point") {
    QUORLANE_TRY(x, wire::decode_arg<double>(call.name, "x", args));
    QUORLANE_TRY(y, wire::decode_arg<double>(call.name, "y", args));
    // The point is in physical pixels, so each screen's rectangle is scaled before the test: a
    // screen at x 0, 1440 wide at scale 2, covers 0 to 2880. QRectF counts its edges as inside, so
    // a point on an edge shared by two screens goes to the one listed first.
    for (const QScreen* screen : QGuiApplication::screens()) {
      const double scale = screen->devicePixelRatio();
      const QRect g = screen->geometry();
      const QRectF physical(g.x() * scale, g.y() * scale, g.width() * scale, g.height() * scale);
      if (physical.contains(*x, *y)) return plugins::json_reply(monitor_json(screen));
    }
    // A point outside every screen is a valid question with the answer null, not an error.
    return plugins::null_reply();
  }
  if (command == "activity_name" || command == "scene_identifier") {
    return std::unexpected(fmt::format("{}: there are no activities or scenes on this platform", call.name));
  }

  QUORLANE_TRY(found, target_window(call, args));
  // Two steps in one: the first star opens the result, the second follows the window pointer,
  // which target_window guarantees is not null.
  Window& w = **found;
  const double scale = w.devicePixelRatioF();
  const Qt::WindowFlags flags = w.windowFlags();
  // A window whose smallest and largest sizes are equal cannot be resized; this one test also
  // decides is_maximizable and the maximize toggle below.
  const bool resizable = w.minimumSize() != w.maximumSize();
  if (command == "title") return plugins::json_reply(w.windowTitle().toStdString());
  if (command == "scale_factor") return plugins::json_reply(scale);
  if (command == "inner_size") return plugins::json_reply(wh(w.width() * scale, w.height() * scale));
  if (command == "outer_size") {
    // frameGeometry includes the title bar and borders, while width() and height() above cover
    // only the content. The outer and inner sizes differ by just that.
    const QRect frame = w.frameGeometry();
    return plugins::json_reply(wh(frame.width() * scale, frame.height() * scale));
  }
  if (command == "inner_position") {
    // The content's top left corner in screen coordinates, below the title bar; outer_position
    // gives the frame's corner instead.
    const QPoint at = w.mapToGlobal(QPoint(0, 0));
    return plugins::json_reply(xy(at.x() * scale, at.y() * scale));
  }
  if (command == "outer_position") {
    const QRect frame = w.frameGeometry();
    return plugins::json_reply(xy(frame.x() * scale, frame.y() * scale));
  }
  if (command == "current_monitor") return plugins::json_reply(monitor_json(w.screen()));
  if (command == "is_fullscreen") return plugins::json_reply(w.isFullScreen());
  if (command == "is_minimized") return plugins::json_reply(w.isMinimized());
  if (command == "is_maximized") return plugins::json_reply(w.isMaximized());
  if (command == "is_focused") return plugins::json_reply(w.isActiveWindow());
  if (command == "is_visible") return plugins::json_reply(w.isVisible());
  if (command == "is_enabled") return plugins::json_reply(w.isEnabled());
  if (command == "is_decorated") return plugins::json_reply(!flags.testFlag(Qt::FramelessWindowHint));
  if (command == "is_always_on_top") return plugins::json_reply(flags.testFlag(Qt::WindowStaysOnTopHint));
  if (command == "is_resizable") return plugins::json_reply(resizable);
  if (command == "is_maximizable")
    return plugins::json_reply(resizable && flags.testFlag(Qt::WindowMaximizeButtonHint));
  if (command == "is_minimizable") return plugins::json_reply(flags.testFlag(Qt::WindowMinimizeButtonHint));
  if (command == "is_closable") return plugins::json_reply(flags.testFlag(Qt::WindowCloseButtonHint));
  if (command == "theme") {
    // The theme is read from the window's palette: lightness runs from 0 to 255 and the lower half
    // counts as dark. A background of 32, 32, 32 has lightness 32 and gives "dark".
    const bool dark = w.palette().color(QPalette::Window).lightness() < 128;
    return plugins::json_reply(dark ? "dark" : "light");
  }
  if (command == "internal_toggle_maximize") {
    // A window of fixed size is left as it is, and the page still gets null, so the call never
    // fails for that reason.
    if (resizable) w.isMaximized() ? w.showNormal() : w.showMaximized();
    return plugins::null_reply();
  }
  return std::unexpected(plugins::unknown_command_text("window", command));
}

Reply webview_command(std::string_view command, const CommandCall& call, const wire::CommandArgs& args) {
  if (command == "get_all_webviews") {
    Json all = Json::array();
    for (Window* w : call.webview.app.core().windows()) {
      all.push_back(Json::object({{"label", w->web_view().label()}, {"windowLabel", w->label()}}));
    }
    return plugins::json_reply(all);
  }
  if (command == "internal_toggle_devtools") {
    return std::unexpected(fmt::format("{}: the developer tools are off in this program", call.name));
  }
  // Unlike in window_command, the name is checked before the label is looked up, so an unknown
  // command is reported as such whatever label came with it. Past this point the command is one of
  // the two, and the last return needs no test.
  if (command != "webview_position" && command != "webview_size") {
    return std::unexpected(plugins::unknown_command_text("webview", command));
  }
  QUORLANE_TRY(label, wire::decode_optional_text_arg(call.name, "label", args));
  // Without a label the question is about the web view that made the call, matched by the web
  // view's label and not by the window's.
  const std::string& name = label->value_or(call.webview.webview_label);
  WebView* view = nullptr;
  for (Window* w : call.webview.app.core().windows()) {
    if (w->web_view().label() == name) view = &w->web_view();
  }
  if (view == nullptr)
    return std::unexpected(fmt::format("webview not found: {}", platform::echo_text(name)));
  const double scale = view->devicePixelRatioF();
  if (command == "webview_size")
    return plugins::json_reply(wh(view->width() * scale, view->height() * scale));
  // x() and y() are relative to the parent widget, so this is the view's place inside its window
  // and not on the screen.
  return plugins::json_reply(xy(view->x() * scale, view->y() * scale));
}

// ---------------------------------------------------------------- image

// Pixels a page made or decoded, as 8-bit RGBA rows.
struct ImageResource final : plugins::Resource {
  // add_image converts to RGBA8888 before storing, and the rgba command counts on it when it
  // copies four bytes per pixel.
  QImage image;
};

// The bound also keeps sizes manageable: 16384 x 16384 pixels of 4 bytes are 1,073,741,824 bytes,
// which still fits a signed 32-bit integer.
constexpr int kMaxImageSide = 16384;

// Common end of the ways to make an image: stores the pixels in the application's resource table
// under the page load that made the call, and replies with the new id. The id's decimal digits are
// already valid JSON text, so they need no encoding.
Reply add_image(const CommandCall& call, QImage image) {
  auto resource = std::make_shared<ImageResource>();
  resource->image = image.convertToFormat(QImage::Format_RGBA8888);
  return std::to_string(call.webview.app.resources().add(std::move(resource), call.webview.document));
}

// PNG, JPEG and the other formats Qt reads; its reader refuses images too
// large to hold.
Reply decode_image(const CommandCall& call, const std::uint8_t* data, std::size_t size) {
  // The length is passed to fromData as an int; without this check a larger size would be cut by
  // the cast below.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(fmt::format("{}: the bytes are too many for an image", call.name));
  }
  QImage decoded = QImage::fromData(data, static_cast<int>(size));
  if (decoded.isNull())
    return std::unexpected(fmt::format("{}: the bytes are no image this program can read", call.name));
  // The sides are known only after decoding. An image with no pixels is null in Qt and was refused
  // just above, so only the upper bound is left to test.
  if (decoded.width() > kMaxImageSide || decoded.height() > kMaxImageSide) {
    return std::unexpected(
        fmt::format("{}: an image is 1 to {} pixels wide and high", call.name, kMaxImageSide));
  }
  return add_image(call, std::move(decoded));
}

// Handles the image commands whose arguments come as JSON. The raw body of from_bytes and the rgba
// command never reach it, because image_command answers them itself.
Reply image_from_json(std::string_view command, const CommandCall& call, const wire::CommandArgs& args) {
  if (command == "from_path") {
    return std::unexpected(
        fmt::format("{}: images are not read from files here: reading files is confined to the file-system "
                    "scope, which allows "
                    "no path",
                    call.name));
  }
  if (command == "new") {
    QUORLANE_TRY(rgba, wire::decode_arg<std::vector<std::uint8_t>>(call.name, "rgba", args));
    QUORLANE_TRY(width, wire::decode_u32_arg(call.name, "width", args));
    QUORLANE_TRY(height, wire::decode_u32_arg(call.name, "height", args));
    // Checked before the sizes are multiplied or cast: with both sides at most 16384, the casts to
    // int and the byte count below cannot overflow.
    if (*width == 0 || *height == 0 || *width > kMaxImageSide || *height > kMaxImageSide) {
      return std::unexpected(
          fmt::format("{}: an image is 1 to {} pixels wide and high", call.name, kMaxImageSide));
    }
    // The bytes must fill the image exactly, since the copy below reads width * height * 4 of
    // them: a 2x3 image needs 24. The braces widen width to size_t first, so the product is not
    // computed in 32 bits.
    if (rgba->size() != std::size_t{*width} * *height * 4) {
      return std::unexpected(fmt::format("{}: {} bytes are no {}x{} RGBA image ({} bytes)", call.name,
                                         rgba->size(), *width, *height, std::size_t{*width} * *height * 4));
    }
    QImage image(static_cast<int>(*width), static_cast<int>(*height), QImage::Format_RGBA8888);
    // Row y starts at byte y * width * 4 of the page's data, so in an image 3 pixels wide row 2
    // starts at 24. The target address comes from scanLine, so nothing is assumed about how QImage
    // spaces its rows.
    for (int y = 0; y < image.height(); ++y) {
      std::memcpy(image.scanLine(y), rgba->data() + static_cast<std::size_t>(y) * *width * 4,
                  std::size_t{*width} * 4);
    }
    return add_image(call, std::move(image));
  }
  if (command == "from_bytes") {
    QUORLANE_TRY(bytes, wire::decode_arg<std::vector<std::uint8_t>>(call.name, "bytes", args));
    return decode_image(call, bytes->data(), bytes->size());
  }
  if (command == "size") {
    QUORLANE_TRY(rid, wire::decode_arg<plugins::ResourceId>(call.name, "rid", args));
    // get is asked for an ImageResource, and a failed lookup ends the command with the table's own
    // error text. The size is in the image's own pixels; no screen scale applies.
    QUORLANE_TRY(image, call.webview.app.resources().get<ImageResource>(*rid));
    return plugins::json_reply(wh((*image)->image.width(), (*image)->image.height()));
  }
  return std::unexpected(plugins::unknown_command_text("image", command));
}

// Splits the commands by the form of their data: from_bytes with a raw body and rgba are special,
// and the rest go to image_from_json. A from_bytes call with JSON arguments fails the first test
// and takes that last way too.
void image_command(std::string_view command, CommandCall call) {
  // A raw body for from_bytes: the encoded file as it is.
  if (command == "from_bytes" && call.payload.is_bytes()) {
    const Bytes raw = *call.payload.bytes;
    auto reply = decode_image(call, raw.data(), raw.size());
    // The reply is the id as JSON text or an error text, so the answer is JSON even though the
    // request was raw.
    call.responder->respond(reply ? Answer::json(*reply) : Answer::error(reply.error()));
    return;
  }
  if (command == "rgba") {
    // The pixels as a raw-bytes answer, row after row.
    answer_call(std::move(call), Runs::here,
                [](const CommandCall& c, const wire::CommandArgs& args) -> Reply {
                  QUORLANE_TRY(rid, wire::decode_arg<plugins::ResourceId>(c.name, "rid", args));
                  QUORLANE_TRY(found, c.webview.app.resources().get<ImageResource>(*rid));
                  const QImage& pixels = (*found)->image;
                  auto bytes = std::make_shared<Bytes>();
                  bytes->reserve(static_cast<std::size_t>(pixels.width()) *
                                 static_cast<std::size_t>(pixels.height()) * 4);
                  // Copies width * 4 bytes of each row, not the stored row length, so the page
                  // gets rows with no gaps: a 2x3 image gives 24 bytes.
                  for (int y = 0; y < pixels.height(); ++y) {
                    const auto* row = pixels.constScanLine(y);
                    bytes->insert(bytes->end(), row, row + static_cast<std::ptrdiff_t>(pixels.width()) * 4);
                  }
                  // This empties the responder's sink, so an answer made from the null returned
                  // next finds no sink and is ignored. The order matters: an earlier answer would
                  // win over the pixels.
                  c.responder->respond(Answer::raw(std::move(bytes)));
                  return plugins::null_reply();  // not sent: the bytes were the answer
                });
    return;
  }
  // The closure keeps its own copy of the name, so it depends neither on the buffer behind the
  // view nor on `call`, which is moved away in the next statement.
  const std::string cmd(command);
  answer_call(std::move(call), Runs::here, [cmd](const CommandCall& c, const wire::CommandArgs& args) {
    return image_from_json(cmd, c, args);
  });
}

}  // namespace

// Builds the list of core plugins, each a name with the handler for its commands. A handler gets
// the call by value and passes it on to answer it, so values from the configuration are read
// before `call` is moved.
std::vector<Plugin> make_core_plugins() {
  std::vector<Plugin> out;
  out.push_back(Plugin{"app", nullptr, [](std::string_view command, CommandCall call) {
                         const AppConfig& config = call.webview.app.core().config();
                         const plugins::AppInfo info{config.product_name, config.version, config.identifier};
                         const std::string cmd(command);
                         answer_call(std::move(call), Runs::here,
                                     [info, cmd](const CommandCall&, const wire::CommandArgs& args) {
                                       return plugins::handle_app_command(info, cmd, args);
                                     });
                       }});
  out.push_back(Plugin{"path", nullptr, [](std::string_view command, CommandCall call) {
                         const AppConfig& config = call.webview.app.core().config();
                         plugins::PathContext context;
                         context.identifier = config.identifier;
                         // With no known executable the resource directory stays empty; otherwise
                         // it is the executable's own folder, so /opt/demo/run gives /opt/demo.
                         if (!config.executable.empty())
                           context.resource_dir = config.executable.parent_path();
                         std::error_code ec;
                         // The overload with an error code does not throw when the working
                         // directory cannot be read, for example after it was deleted; it gives an
                         // empty path, and the error is ignored.
                         context.working_dir = std::filesystem::current_path(ec);
                         const std::string cmd(command);
                         answer_call(std::move(call), Runs::here,
                                     [context = std::move(context), cmd](const CommandCall&,
                                                                         const wire::CommandArgs& args) {
                                       return plugins::handle_path_command(context, cmd, args);
                                     });
                       }});
  // Window and web-view queries run on the GUI thread, where the widgets live.
  out.push_back(
      Plugin{"window", nullptr, [](std::string_view command, CommandCall call) {
               answer_call(std::move(call), Runs::here,
                           [cmd = std::string(command)](const CommandCall& c, const wire::CommandArgs& args) {
                             return window_command(cmd, c, args);
                           });
             }});
  out.push_back(
      Plugin{"webview", nullptr, [](std::string_view command, CommandCall call) {
               answer_call(std::move(call), Runs::here,
                           [cmd = std::string(command)](const CommandCall& c, const wire::CommandArgs& args) {
                             return webview_command(cmd, c, args);
                           });
             }});
  out.push_back(Plugin{"image", nullptr, image_command});
  out.push_back(Plugin{"resources", nullptr, [](std::string_view command, CommandCall call) {
                         plugins::ResourceTable& table = call.webview.app.resources();
                         const std::string cmd(command);
                         answer_call(
                             std::move(call), Runs::here,
                             [&table, cmd](const CommandCall&, const wire::CommandArgs& args) -> Reply {
                               // Closing is the one command of this group, which is why the
                               // decoding below can use a fixed command name in its error text.
                               if (cmd != "close")
                                 return std::unexpected(plugins::unknown_command_text("resources", cmd));
                               QUORLANE_TRY(rid, wire::decode_arg<plugins::ResourceId>(
                                                     "plugin:resources|close", "rid", args));
                               // A failed close answers with the table's text, so the page can
                               // tell it from the null of a close that worked.
                               if (auto closed = table.close(*rid); !closed)
                                 return std::unexpected(closed.error());
                               return plugins::null_reply();
                             });
                       }});
  // The menu and tray handlers pass on only the command name, because the refusal does not depend
  // on the arguments.
  out.push_back(Plugin{"menu", nullptr, plugin_handler([](std::string_view c, const wire::CommandArgs&) {
                         return plugins::refuse_menu_command(c);
                       })});
  out.push_back(Plugin{"tray", nullptr, plugin_handler([](std::string_view c, const wire::CommandArgs&) {
                         return plugins::refuse_tray_command(c);
                       })});
  return out;
}

}  // namespace quorlane::framework
