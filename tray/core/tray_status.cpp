/*
 * Turns the program's login, mobile, network and switching states into tray decisions, held as
 * plain values rather than widget calls. RefreshStatus picks the icon, tip, animation and menu
 * status line. AnimationFrame steps a frame counter through per-state icon tables, and the caller
 * feeds each tick's nextFrame back in as the next frame. TrayMenuFor and RouteLeftClick pick the
 * right-click menu and the left-click target. No function keeps state between calls.
 */
#include "tray_status.h"

#include "contract/station_binding.h"
#include "logon_flow.h"
#include "ui_data.h"

namespace tray {

namespace {

constexpr int kIconNotLoggedOn = 174;
constexpr int kIconLoggedOn = 368;
constexpr int kIconDeviceOnline = 239;
constexpr const char* kTitleKey = "DIALOG_TITLE";

// A status that only (re)starts the animation with the given period; icon, tip and menu line keep
// their "unchanged" defaults of 0 and null.
TrayStatus Animate(int periodMs) {
  TrayStatus s;
  s.changes = true;
  s.animation = TrayAnimation::kStart;
  s.periodMs = periodMs;
  return s;
}

}  // namespace

TrayStatus RefreshStatus(const TrayStates& states) {
  TrayStatus s;
  // Without the network the other states are not consulted: the not-logged-on icon is set and any
  // animation stops, whatever the login state.
  if (!states.networkUp) {
    s.changes = true;
    s.icon = kIconNotLoggedOn;
    s.tipKey = kTitleKey;
    s.animation = TrayAnimation::kStop;
    return s;
  }
  // A waiting device login is the program's own state, not an answer of the service: it
  // blinks even while the service gives no usable login state, so the question is seen.
  if (states.mobileState == kMobileAwaitingApproval) return Animate(kTrayAnimDeviceLoginMs);
  // An unknown login or mobile state returns the default status, whose changes is false, so the
  // icon keeps what it showed.
  if (states.logOnState == kLogOnUnknown || states.mobileState == kMobileUnknown) return s;
  switch (states.mobileState) {
    case kMobileNoDevice:
      s.changes = true;
      s.tipKey = kTitleKey;
      s.animation = TrayAnimation::kStop;
      // Switching is checked before the login state, so a logged-on state still shows the
      // not-logged-on icon while switching.
      if (states.switching) {
        s.icon = kIconNotLoggedOn;
      } else if (states.logOnState == kLoggedOn) {
        s.icon = kIconLoggedOn;
      } else if (states.logOnState == kLoggingOn) {
        // Logging on sets no icon (0) and no tip; the animation's frames supply them.
        s.animation = TrayAnimation::kStart;
        s.periodMs = kTrayAnimMs;
        s.tipKey = nullptr;
      } else if (states.logOnState == kStationHeld) {
        s.icon = kIconNotLoggedOn;
        s.tipKey = "TIP_STATIONHELD";
        // Fills the tip's %1 with the default number of days the station is kept.
        s.tipNumber = kStationKeepDaysDefault;
      } else {
        s.icon = kIconNotLoggedOn;
      }
      // Every no-device branch above ends with the same offline status line.
      s.menuLineKey = "TRAYMENU_MOBILE_OUTLINE";
      s.onlineMark = false;
      return s;
    case kMobileIdle:
      s.changes = true;
      s.icon = kIconDeviceOnline;
      s.tipKey = kTitleKey;
      s.animation = TrayAnimation::kStop;
      s.menuLineKey = "TRAYMENU_MOBILE_ONLINE";
      s.onlineMark = true;
      return s;
    case kMobileUploading:
    case kMobileDownloading:
      return Animate(kTrayAnimMs);
    // Any other mobile state changes nothing.
    default:
      return s;
  }
}

// last is the highest index of the state's table, and a counter outside 0..last wraps to 0. For
// uploading the icons go 0, 1, 2, 0: nextFrame 3 is reset on the next call.
TrayFrame AnimationFrame(int mobileState, int logOnState, int frame) {
  static constexpr int kLoggingOnFrames[] = {320, 349, 350, 0};  // the fourth frame leaves the icon
  static constexpr int kUpload[2][3] = {{240, 241, 355}, {242, 243, 353}};
  static constexpr int kDownload[2][3] = {{313, 314, 356}, {315, 316, 354}};
  static constexpr int kDeviceLogin[] = {255, 254};
  TrayFrame f;
  int last = 0;
  switch (mobileState) {
    case kMobileNoDevice:
    case kMobileIdle:
      last = 3;
      break;
    case kMobileUploading:
    case kMobileDownloading:
      last = 2;
      break;
    case kMobileAwaitingApproval:
      last = 1;
      break;
    default:
      // For a state with no animation, ticks stays false and the counter is handed back unchanged.
      f.nextFrame = frame;
      return f;
  }
  if (frame > last || frame < 0) frame = 0;
  f.ticks = true;
  // Row 0 of the transfer tables is used while logged on, row 1 otherwise. For example, uploading
  // while not logged on at frame 2 gives kUpload[1][2] = 353.
  const int other = logOnState == kLoggedOn ? 0 : 1;
  switch (mobileState) {
    case kMobileUploading:
      f.icon = kUpload[other][frame];
      break;
    case kMobileDownloading:
      f.icon = kDownload[other][frame];
      break;
    case kMobileAwaitingApproval:
      f.icon = kDeviceLogin[frame];
      f.tip = "Tirvan";
      break;
    default:
      // No device and idle share the four logging-on frames, which is why their last is 3.
      f.icon = kLoggingOnFrames[frame];
      f.tip = "Tirvan";
      break;
  }
  f.nextFrame = frame + 1;
  return f;
}

int TrayMenuFor(int logOnState, bool switching) {
  return logOnState == kLoggedOn && !switching ? kTrayMenuLoggedOn : kTrayMenuLoggedOff;
}

// The order matters: a waiting device login wins even when busy, and busy blocks only the later
// targets.
TrayClick RouteLeftClick(bool deviceLoginWaits, bool busy, int logOnState) {
  if (deviceLoginWaits) return TrayClick::kShowDeviceLogin;
  if (busy) return TrayClick::kNothing;
  if (logOnState == kLoggedOn || logOnState == kLoggingOn) return TrayClick::kOpenRoot;
  return TrayClick::kRaiseLogin;
}

}  // namespace tray
