// X11 backend of the screen capturer: RandR 1.5 monitors, XShm reads of the root window
// with a plain XGetImage fall-back. A damage object on the capturer's own connection tells
// which rows changed since its last read: only those are read, and none at all (a timeout)
// when nothing changed. Whether anything changed is the server's notice on the connection,
// read without a round trip, so a still screen costs no request at all.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "platform/linux/x11_handles.hpp"
#include "platform/screen_capturer.hpp"
#include "support/log.hpp"

namespace velmar::platform {
namespace {

constexpr const char* kLogTarget = "velmar_lib::remote_control::capture::x11";

std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

struct FreeMonitors {
  void operator()(XRRMonitorInfo* m) const noexcept { XRRFreeMonitors(m); }
};
struct FreeResources {
  void operator()(XRRScreenResources* r) const noexcept { XRRFreeScreenResources(r); }
};
struct FreeOutputInfo {
  void operator()(XRROutputInfo* o) const noexcept { XRRFreeOutputInfo(o); }
};
struct FreeX {
  void operator()(void* p) const noexcept { XFree(p); }
};

ScreenCaptureError unavailable(std::string text) { return {ScreenCaptureFailure::Unavailable, std::move(text)}; }

// Detaches and frees a shared-memory segment that we attached.
struct ShmSegment {
  XShmSegmentInfo info{};
  bool attached_here = false;
  ~ShmSegment() {
    if (attached_here) shmdt(info.shmaddr);
  }
};

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  X11ScreenCapturer(x11::DisplayPtr display, std::unique_ptr<bool> lost, ScreenRect rect)
      : lost_(std::move(lost)), display_(std::move(display)), rect_(rect) {
    root_ = DefaultRootWindow(display_.get());
    open_shared_image();
    open_damage();
  }
  ~X11ScreenCapturer() override {
    if (damage_ != 0 && !*lost_) {
      x11::ErrorTrap trap(display_.get());
      XDamageDestroy(display_.get(), damage_);
      XFixesDestroyRegion(display_.get(), region_);
      trap.sync();
    }
    if (shm_image_ && segment_.attached_here && !*lost_) {
      x11::ErrorTrap trap(display_.get());
      XShmDetach(display_.get(), &segment_.info);
      trap.sync();
    }
    if (shm_image_) shm_image_->data = nullptr;  // the segment is not Xlib's to free
  }

  ScreenRect rect() const override { return rect_; }

  std::expected<void, ScreenCaptureError> capture(ScreenImage& out) override {
    if (*lost_) return lost();
    const bool noticed = take_damage_notices();
    if (*lost_) return lost();
    const auto height = static_cast<std::uint32_t>(rect_.height());
    RowBand band{0, height};
    if (damage_ != 0) {
      // No notice, no change: the server is not asked.
      if (have_picture_ && !noticed) return unchanged();
      const auto changed = take_damage();
      if (*lost_) return lost();
      if (have_picture_) {
        if (!changed) return unchanged();
        band = *changed;
      }
    }
    if (shm_image_) {
      x11::ErrorTrap trap(display_.get());
      Bool ok = False;
      if (band.top == 0 && band.bottom == height) {
        ok = XShmGetImage(display_.get(), root_, shm_image_.get(), rect_.left, rect_.top, AllPlanes);
      } else {
        // The changed rows only, into their place in the segment: the image's data is where the
        // server writes (an offset into the segment), its height how many rows.
        XImage part = *shm_image_;
        part.height = static_cast<int>(band.bottom - band.top);
        part.data = shm_image_->data +
                    static_cast<std::size_t>(band.top) * static_cast<std::size_t>(shm_image_->bytes_per_line);
        ok = XShmGetImage(display_.get(), root_, &part, rect_.left, rect_.top + static_cast<int>(band.top), AllPlanes);
      }
      trap.sync();
      if (*lost_) return lost();
      if (ok && !trap.failed()) return finish(copy_out(*shm_image_, out), out, band);
      // Like a lost duplication: no shared reads again for this capturer.
      support::logger(kLogTarget)
          ->warn("XShm 屏幕读取失败，降级使用 XGetImage: {}", trap.failed() ? trap.describe() : "XShmGetImage");
      drop_shared_image();
    }
    return finish(capture_plain(out), out, RowBand{0, height});
  }

 private:
  struct RowBand {
    std::uint32_t top = 0, bottom = 0;
  };

  static std::expected<void, ScreenCaptureError> lost() {
    return std::unexpected(ScreenCaptureError{ScreenCaptureFailure::AccessLost, "X 显示服务器连接已断开"});
  }
  static std::expected<void, ScreenCaptureError> unchanged() {
    return std::unexpected(ScreenCaptureError{ScreenCaptureFailure::Timeout, "画面没有变化"});
  }

  std::expected<void, ScreenCaptureError> finish(std::expected<void, ScreenCaptureError> read, ScreenImage& out,
                                                 RowBand band) {
    if (!read) return read;
    have_picture_ = true;
    out.changed_top = std::min(band.top, out.height);
    out.changed_bottom = std::min(band.bottom, out.height);
    return read;
  }

  // Damage is reported on the root window, including what is drawn into its children; the
  // capturer only needs to know whether anything changed and in which rows.
  void open_damage() {
    Display* d = display_.get();
    int damage_events = 0, fixes_events = 0, error_base = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &damage_events, &error_base) || !XDamageQueryVersion(d, &major, &minor) ||
        !XFixesQueryExtension(d, &fixes_events, &error_base)) {
      support::logger(kLogTarget)->warn("X 服务器没有 DAMAGE/XFIXES 扩展，每次都读取整个画面");
      return;
    }
    int fixes_major = 2, fixes_minor = 0;
    XFixesQueryVersion(d, &fixes_major, &fixes_minor);
    x11::ErrorTrap trap(d);
    // The server sends one notice when the damage goes from empty to not empty, and none
    // after it until the damage is cleared (take_damage).
    const Damage damage = XDamageCreate(d, root_, XDamageReportNonEmpty);
    const XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
    trap.sync();
    if (trap.failed()) {
      support::logger(kLogTarget)->warn("X 画面变化跟踪不可用，每次都读取整个画面: {}", trap.describe());
      return;
    }
    damage_ = damage;
    region_ = region;
    damage_notify_ = damage_events + XDamageNotify;
  }

  // Whether the server noticed damage since the last clearing, from the events that reached the
  // connection: those Xlib queued while it waited for a reply, and those the socket holds (read
  // without blocking or asking the server). The connection is the capturer's own, so no one else
  // takes its events; every other event is dropped (x11::discard_queued_events says why).
  bool take_damage_notices() {
    Display* d = display_.get();
    XEventsQueued(d, QueuedAfterReading);
    bool noticed = false;
    x11::drain_queued_events(d, [&](const XEvent& event) {
      if (damage_ == 0 || event.type != damage_notify_) return;
      const auto& notice = reinterpret_cast<const XDamageNotifyEvent&>(event);
      // A notice the server sent before it cleared the damage is for damage that clearing
      // already handed over.
      if (notice.damage == damage_ && notice.serial >= cleared_at_) noticed = true;
    });
    return noticed;
  }

  // The rows of the rectangle damaged since the last call (and clears the damage), nothing when
  // none was; every row when the report cannot be read.
  std::optional<RowBand> take_damage() {
    Display* d = display_.get();
    const RowBand all{0, static_cast<std::uint32_t>(rect_.height())};
    x11::ErrorTrap trap(d);
    cleared_at_ = NextRequest(d);
    XDamageSubtract(d, damage_, None, region_);
    int count = 0;
    XRectangle bounds{};
    // A round trip: errors of the subtract have arrived by its end.
    std::unique_ptr<XRectangle, FreeX> rects(XFixesFetchRegionAndBounds(d, region_, &count, &bounds));
    if (trap.failed()) return all;
    std::int64_t top = std::numeric_limits<std::int64_t>::max(), bottom = std::numeric_limits<std::int64_t>::min();
    for (int i = 0; rects && i < count; ++i) {
      const XRectangle& r = rects.get()[i];
      const std::int64_t left = std::max<std::int64_t>(r.x, rect_.left),
                         right = std::min<std::int64_t>(r.x + r.width, rect_.right);
      const std::int64_t y0 = std::max<std::int64_t>(r.y, rect_.top),
                         y1 = std::min<std::int64_t>(r.y + r.height, rect_.bottom);
      if (left >= right || y0 >= y1) continue;  // another monitor's part of the desktop
      top = std::min(top, y0 - rect_.top);
      bottom = std::max(bottom, y1 - rect_.top);
    }
    if (top >= bottom) return std::nullopt;
    return RowBand{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom)};
  }

  std::expected<void, ScreenCaptureError> capture_plain(ScreenImage& out) {
    x11::ErrorTrap trap(display_.get());
    x11::ImagePtr image(XGetImage(display_.get(), root_, rect_.left, rect_.top, static_cast<unsigned>(rect_.width()),
                                  static_cast<unsigned>(rect_.height()), AllPlanes, ZPixmap));
    trap.sync();
    if (*lost_) return std::unexpected(ScreenCaptureError{ScreenCaptureFailure::AccessLost, "X 显示服务器连接已断开"});
    if (!image || trap.failed())
      return std::unexpected(
          unavailable(fmt::format("XGetImage 抓屏失败（{}）", trap.failed() ? trap.describe() : "无图像")));
    return copy_out(*image, out);
  }

  std::expected<void, ScreenCaptureError> copy_out(const XImage& image, ScreenImage& out) {
    if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst || image.red_mask != 0xFF0000 ||
        image.green_mask != 0xFF00 || image.blue_mask != 0xFF) {
      return std::unexpected(
          ScreenCaptureError{ScreenCaptureFailure::UnsupportedFormat,
                             fmt::format("depth={} bpp={} masks={:x}/{:x}/{:x}", image.depth, image.bits_per_pixel,
                                         image.red_mask, image.green_mask, image.blue_mask)});
    }
    const auto width = static_cast<std::uint32_t>(image.width);
    const auto height = static_cast<std::uint32_t>(image.height);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const auto pitch = static_cast<std::size_t>(image.bytes_per_line);
    out.width = width;
    out.height = height;
    out.source_row_pitch = static_cast<std::uint32_t>(pitch);
    out.source_bytes = static_cast<std::uint64_t>(pitch) * height;
    const auto* src = reinterpret_cast<const std::uint8_t*>(image.data);
    if (&image == shm_image_.get()) {
      // The segment lives as long as this capturer: the caller reads the picture in place.
      out.rows = std::span<const std::uint8_t>(src, out.source_bytes);
      out.row_bytes = pitch;
      return {};
    }
    out.pixels.resize(row * height);
    if (pitch == row) {
      std::memcpy(out.pixels.data(), src, row * height);
    } else {
      for (std::uint32_t y = 0; y < height; ++y) std::memcpy(out.pixels.data() + y * row, src + y * pitch, row);
    }
    out.rows = out.pixels;
    out.row_bytes = row;
    return {};
  }

  void open_shared_image() {
    Display* d = display_.get();
    if (!XShmQueryExtension(d)) {
      support::logger(kLogTarget)->warn("X 服务器没有 MIT-SHM 扩展，使用 XGetImage 采集");
      return;
    }
    const int screen = DefaultScreen(d);
    x11::ImagePtr image(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                        ZPixmap, nullptr, &segment_.info, static_cast<unsigned>(rect_.width()),
                                        static_cast<unsigned>(rect_.height())));
    if (!image) {
      support::logger(kLogTarget)->warn("XShmCreateImage 失败，使用 XGetImage 采集");
      return;
    }
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
    segment_.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment_.info.shmid < 0) {
      support::logger(kLogTarget)->warn("共享内存段创建失败，使用 XGetImage 采集");
      image->data = nullptr;
      return;
    }
    void* address = shmat(segment_.info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment_.info.shmid, IPC_RMID, nullptr);
      image->data = nullptr;
      support::logger(kLogTarget)->warn("共享内存段映射失败，使用 XGetImage 采集");
      return;
    }
    segment_.info.shmaddr = image->data = static_cast<char*>(address);
    segment_.info.readOnly = False;
    segment_.attached_here = true;
    x11::ErrorTrap trap(d);
    const Bool attached = XShmAttach(d, &segment_.info);
    trap.sync();
    // Mark the segment for removal once we and the X server have attached: the kernel then
    // frees it when the last user detaches, even if we crash.
    shmctl(segment_.info.shmid, IPC_RMID, nullptr);
    if (!attached || trap.failed()) {
      support::logger(kLogTarget)
          ->warn("XShmAttach 失败，使用 XGetImage 采集: {}", trap.failed() ? trap.describe() : "XShmAttach");
      image->data = nullptr;
      return;  // ~ShmSegment detaches our side
    }
    shm_image_ = std::move(image);
  }

  void drop_shared_image() {
    if (!shm_image_) return;
    {
      x11::ErrorTrap trap(display_.get());
      XShmDetach(display_.get(), &segment_.info);
      trap.sync();
    }
    shm_image_->data = nullptr;
    shm_image_.reset();
  }

  std::unique_ptr<bool> lost_;  // read by the display's exit handler: outlives the display
  x11::DisplayPtr display_;
  Window root_ = 0;
  ScreenRect rect_;
  ShmSegment segment_;  // destroyed after the image (declared before it)
  x11::ImagePtr shm_image_;
  Damage damage_ = 0;             // none: every read is a whole one
  XserverRegion region_ = 0;      // where the damage is fetched into
  int damage_notify_ = -1;        // the event type of the damage notices
  unsigned long cleared_at_ = 0;  // the request that last cleared the damage: notices sent after it are new
  bool have_picture_ = false;     // a first picture was handed out: damage is measured from it
};

}  // namespace

std::int32_t ScreenRect::width() const { return saturating_sub(right, left); }
std::int32_t ScreenRect::height() const { return saturating_sub(bottom, top); }

std::expected<ScreenRect, std::string> virtual_desktop_rect() {
  auto display = x11::open_display(nullptr);
  if (!display) return std::unexpected(std::string("无法连接 X 显示服务器"));
  Display* d = display.get();
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  if (w <= 0 || h <= 0) return std::unexpected(fmt::format(kDesktopRectInvalidText, w, h));
  return ScreenRect{0, 0, w, h};
}

std::expected<std::vector<MonitorDescription>, std::string> enumerate_monitors() {
  auto display = x11::open_display(nullptr);
  if (!display) return std::unexpected(std::string("无法连接 X 显示服务器"));
  Display* d = display.get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1)
    return std::unexpected(std::string("X 服务器不支持 RandR 1.5 显示器列表"));
  const Window root = DefaultRootWindow(d);
  x11::ErrorTrap trap(d);
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, FreeMonitors> monitors(XRRGetMonitors(d, root, True, &count));
  std::unique_ptr<XRRScreenResources, FreeResources> resources(XRRGetScreenResourcesCurrent(d, root));
  std::vector<MonitorDescription> out;
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    MonitorDescription desc;
    desc.rect = ScreenRect{m.x, m.y, m.x + m.width, m.y + m.height};
    desc.primary = m.primary != 0;
    if (resources && m.noutput > 0) {
      std::unique_ptr<XRROutputInfo, FreeOutputInfo> output(XRRGetOutputInfo(d, resources.get(), m.outputs[0]));
      if (output && output->name != nullptr) desc.name.assign(output->name, static_cast<std::size_t>(output->nameLen));
    }
    if (desc.name.empty() && m.name != None) {
      std::unique_ptr<char, FreeX> name(XGetAtomName(d, m.name));
      if (name) desc.name = name.get();
    }
    out.push_back(std::move(desc));
  }
  trap.sync();
  if (trap.failed()) return std::unexpected(fmt::format("RandR 显示器枚举失败: {}", trap.describe()));
  return out;
}

std::expected<std::unique_ptr<ScreenCapturer>, ScreenCaptureError> open_screen_capturer(const ScreenRect& rect) {
  if (rect.width() <= 0 || rect.height() <= 0) return std::unexpected(unavailable("GDI 获取到的显示器尺寸无效"));
  auto lost = std::make_unique<bool>(false);
  auto display = x11::open_display(lost.get());
  if (!display) return std::unexpected(unavailable("无法连接 X 显示服务器"));
  return std::make_unique<X11ScreenCapturer>(std::move(display), std::move(lost), rect);
}

}  // namespace velmar::platform
