// NorqLine.exe: the production line in a window. The choices above (image, ports, options),
// Start / Stop / Abort, a tile per port and the line's totals. The line itself is LineRun (the
// stations, the log) and what is shown is LineModel; this file only lays out and draws. The
// stations' threads post to the window (never send): a port never waits for it.
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/line/port_patterns.h"
#include "app/linewin/line_model.h"
#include "app/linewin/line_run.h"
#include "app/linewin/line_settings.h"
#include "app/linewin/linewin_ids.h"
#include "download/image_snapshot.h"
#include "ports/port_identity.h"

namespace {

// Posted by the LineRun's wake callback whenever its event queue goes from empty to not empty.
// OnMessage answers it with TakeEvents, which drains the whole queue.
constexpr UINT kLineEvents = WM_APP + 1;
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT_PTR kRescanTimer = 2;
constexpr char kMainClass[] = "NorqLineWindow";
constexpr char kTileClass[] = "NorqLineTile";

// Seconds on a steady clock since the first call, plus 1.0, so the first reading is 1.0 rather
// than zero. Every time handed to LineModel comes from here.
double Now() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 1.0;
}

std::string TextOf(HWND control) {
  char text[1024] = "";
  GetWindowTextA(control, text, sizeof text);
  return text;
}

// Accepts 1 to 9 digits only, which always fit in unsigned. Empty text or any other character
// gives the fallback; "0" gives 0, and callers clamp it.
unsigned NumberOf(HWND control, unsigned fallback) {
  const std::string text = TextOf(control);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

// Used both as the tile's name and as the key stored among the ticked ports, so a port with no
// name is remembered by its device path.
std::string PortLabel(const SSerInfo& port) { return port.strPortName.empty() ? port.strDevicePath : port.strPortName; }

std::string SizeText(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}

// Owns the main window, its controls, the tiles, the LineModel and the LineRun, all used on the
// window's thread only. m_run is set from a Start that Prepare accepted until CheckEnd or WM_CLOSE
// resets it.
class LineWindow {
 public:
  explicit LineWindow(HINSTANCE instance) : m_instance(instance) {}
  ~LineWindow() {
    for (HFONT font : {m_bigFont, m_midFont})
      if (font) DeleteObject(font);
  }
  bool Create();
  HWND Window() const { return m_hwnd; }

 private:
  static LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK TileProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam);
  HWND Control(const char* cls, const char* text, DWORD style, int id, DWORD exStyle = 0);
  HWND Item(int id) const { return GetDlgItem(m_hwnd, id); }
  void OnCreate();
  void Layout();
  void OnCommand(int id, int code);
  void SetImage(const std::string& path);
  void ChooseImage();
  void ChooseLog();
  void ReadOptions();
  void Save() { SaveLineSettings(m_settings); }
  void Rescan();
  void ShowPorts();
  bool Ticked(const std::string& name) const;
  void TicksChanged();
  void MakeTiles(size_t count);
  void ShowTile(size_t i);
  void ShowTotals();
  void Start();
  void TakeEvents();
  void CheckEnd();
  void Show(const std::vector<LineEvent>& events);
  void Running(bool running);
  void SetState(const std::string& text) { SetWindowTextA(Item(IDC_LW_STATE), text.c_str()); }
  void PaintTile(HWND tile, HDC dc, size_t i);
  void Fonts(int tileWidth, int tileHeight);

  HINSTANCE m_instance;
  HWND m_hwnd = nullptr;
  HFONT m_font = nullptr;  // the system's, not ours to delete
  HFONT m_bigFont = nullptr, m_midFont = nullptr;
  // The big font's height that the two tile fonts were last made for; 0 until Fonts first runs.
  int m_fontsFor = 0;
  LineWindowSettings m_settings;
  // Ports found at the last rescan; the tick box with ID IDC_LW_PORT_FIRST + i belongs to
  // m_found[i].
  PortList m_found;
  std::vector<HWND> m_portBoxes;
  std::vector<HWND> m_tiles;
  // The text last given to each tile, so ShowTile can skip unchanged text and avoid a repaint.
  std::vector<std::string> m_tileText;
  LineModel m_model;
  std::unique_ptr<LineRun> m_run;
  // Set by Stop or Abort. From then on CheckEnd no longer waits for ports that owe boxes, and
  // Rescan adds no ports.
  bool m_stopping = false;
  bool m_ended = false;  // the tiles and totals are those of a line that has ended
};

// Controls are made at 10 by 10 at the origin, and Layout places them. m_font must already be set,
// since every control gets it here.
HWND LineWindow::Control(const char* cls, const char* text, DWORD style, int id, DWORD exStyle) {
  HWND control = CreateWindowExA(exStyle, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, m_hwnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, nullptr);
  SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), FALSE);
  return control;
}

bool LineWindow::Create() {
  WNDCLASSA main = {};
  main.lpfnWndProc = MainProc;
  main.hInstance = m_instance;
  main.hIcon = LoadIconA(m_instance, MAKEINTRESOURCEA(128));
  main.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  main.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  main.lpszClassName = kMainClass;
  WNDCLASSA tile = {};
  // Tile drawing depends on the tile's size, so a resized tile is repainted whole.
  tile.style = CS_HREDRAW | CS_VREDRAW;
  tile.lpfnWndProc = TileProc;
  tile.hInstance = m_instance;
  tile.hCursor = main.hCursor;
  tile.lpszClassName = kTileClass;
  if (!RegisterClassA(&main) || !RegisterClassA(&tile)) return false;
  // this is passed as the create parameter so MainProc can attach it before WM_CREATE.
  // WS_CLIPCHILDREN keeps the main window's background from painting over the tiles.
  m_hwnd = CreateWindowExA(WS_EX_ACCEPTFILES, kMainClass, LINEWIN_CAPTION, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                           CW_USEDEFAULT, CW_USEDEFAULT, 1024, 740, nullptr, nullptr, m_instance, this);
  return m_hwnd != nullptr;
}

// The pointer is stored at WM_NCCREATE, the first message that carries lpCreateParams. Messages
// that come before it go to DefWindowProcA.
LRESULT CALLBACK LineWindow::MainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LineWindow* self = reinterpret_cast<LineWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    self = static_cast<LineWindow*>(reinterpret_cast<CREATESTRUCTA*>(lParam)->lpCreateParams);
    self->m_hwnd = hwnd;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (!self) return DefWindowProcA(hwnd, msg, wParam, lParam);
  return self->OnMessage(msg, wParam, lParam);
}

// Order matters here. The font is set before any Control call. The edits are filled from the
// loaded settings before Rescan, because ShowPorts calls TicksChanged, which reads the edits back
// into m_settings. Creation order is also the tab order and the order Layout's label lookup relies
// on.
void LineWindow::OnCreate() {
  m_font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  m_settings = LoadLineSettings();
  Control("BUTTON", "&Image...", WS_TABSTOP | BS_PUSHBUTTON, IDC_LW_IMAGE_CHOOSE);
  Control("EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | ES_READONLY, IDC_LW_IMAGE_PATH, WS_EX_CLIENTEDGE);
  Control("STATIC", "no image chosen: press Image... or drop a file on the window", SS_LEFTNOWORDWRAP,
          IDC_LW_IMAGE_FACTS);
  // WS_GROUP on the first radio and on the edit after the second closes the two radios into one
  // group for the arrow keys.
  Control("BUTTON", "Box after &box", WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, IDC_LW_BOX_AFTER_BOX);
  Control("BUTTON", "&Count", BS_AUTORADIOBUTTON, IDC_LW_COUNT_MODE);
  Control("EDIT", "", WS_TABSTOP | WS_GROUP | ES_NUMBER, IDC_LW_COUNT, WS_EX_CLIENTEDGE);
  // Labels get ID -1; Layout finds each one as the window created just before the control it
  // names.
  Control("STATIC", "&Retries", SS_RIGHT, -1);
  Control("EDIT", "", WS_TABSTOP | ES_NUMBER, IDC_LW_RETRIES, WS_EX_CLIENTEDGE);
  Control("STATIC", "Reset co&mmand", SS_RIGHT, -1);
  Control("EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, IDC_LW_RESET_CMD, WS_EX_CLIENTEDGE);
  Control("STATIC", "Time&out s", SS_RIGHT, -1);
  Control("EDIT", "", WS_TABSTOP | ES_NUMBER, IDC_LW_RESET_TIMEOUT, WS_EX_CLIENTEDGE);
  Control("STATIC", "&Expected boot text", SS_RIGHT, -1);
  Control("EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, IDC_LW_EXPECT_BOOT, WS_EX_CLIENTEDGE);
  Control("STATIC", "&Log", SS_RIGHT, -1);
  Control("EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, IDC_LW_LOG_PATH, WS_EX_CLIENTEDGE);
  Control("BUTTON", "Lo&g...", WS_TABSTOP | BS_PUSHBUTTON, IDC_LW_LOG_CHOOSE);
  Control("BUTTON", "&Start", WS_TABSTOP | BS_PUSHBUTTON, IDC_LW_START);
  Control("BUTTON", "Stop a&fter the boxes in progress", WS_TABSTOP | BS_PUSHBUTTON, IDC_LW_STOP);
  Control("BUTTON", "Abor&t", WS_TABSTOP | BS_PUSHBUTTON, IDC_LW_ABORT);
  Control("BUTTON", "Seen (&acknowledge)", WS_TABSTOP | BS_PUSHBUTTON, IDC_LW_SEEN);
  Control("STATIC", "", SS_LEFTNOWORDWRAP, IDC_LW_STATE);
  Control("STATIC", "&Ports", 0, IDC_LW_PORTS_LABEL);
  Control("STATIC", "", 0, IDC_LW_TOTALS);
  Control("STATIC", "", 0, IDC_LW_REASONS);
  Control("LISTBOX", "", WS_TABSTOP | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, IDC_LW_LAST_BOXES, WS_EX_CLIENTEDGE);
  CheckRadioButton(m_hwnd, IDC_LW_BOX_AFTER_BOX, IDC_LW_COUNT_MODE,
                   m_settings.boxAfterBox ? IDC_LW_BOX_AFTER_BOX : IDC_LW_COUNT_MODE);
  SetWindowTextA(Item(IDC_LW_COUNT), std::to_string(m_settings.count).c_str());
  SetWindowTextA(Item(IDC_LW_RETRIES), std::to_string(m_settings.retries).c_str());
  SetWindowTextA(Item(IDC_LW_RESET_CMD), m_settings.resetCmd.c_str());
  SetWindowTextA(Item(IDC_LW_RESET_TIMEOUT), std::to_string(m_settings.resetTimeout).c_str());
  SetWindowTextA(Item(IDC_LW_EXPECT_BOOT), m_settings.expectBoot.c_str());
  SetWindowTextA(Item(IDC_LW_LOG_PATH), m_settings.logPath.c_str());
  if (!m_settings.image.empty()) SetImage(m_settings.image);
  Running(false);
  SetState("ready: tick the ports and press Start");
  Rescan();
  // Every 500 ms the model's clock advances, tiles and totals are refreshed, and the end of the
  // line is checked.
  SetTimer(m_hwnd, kTickTimer, 500, nullptr);
  // Adapters come and go: the ports are looked for again, as norqcli.exe does for a line.
  SetTimer(m_hwnd, kRescanTimer, kRescanMs, nullptr);
}

// Fixed rows of options at the top, the port ticks in a 130-pixel column on the left, totals and
// the last boxes in a 270-pixel column on the right, and the tiles in the space between.
void LineWindow::Layout() {
  RECT client;
  GetClientRect(m_hwnd, &client);
  const int w = client.right, h = client.bottom, m = 8;
  auto place = [this](int id, int x, int y, int cx, int cy) { MoveWindow(Item(id), x, y, cx, cy, TRUE); };
  // The labels have no number of their own: they follow the control after them.
  auto label = [this](int nextId, int x, int y, int cx, int cy) {
    MoveWindow(GetWindow(Item(nextId), GW_HWNDPREV), x, y + 3, cx, cy, TRUE);
  };
  place(IDC_LW_IMAGE_CHOOSE, m, m, 80, 24);
  place(IDC_LW_IMAGE_PATH, m + 88, m, w - 2 * m - 88, 24);
  place(IDC_LW_IMAGE_FACTS, m, 38, w - 2 * m, 18);
  int x = m;
  const int y3 = 62;
  place(IDC_LW_BOX_AFTER_BOX, x, y3, 100, 22);
  place(IDC_LW_COUNT_MODE, x += 104, y3, 56, 22);
  place(IDC_LW_COUNT, x += 58, y3, 60, 22);
  label(IDC_LW_RETRIES, x += 64, y3, 50, 18);
  place(IDC_LW_RETRIES, x += 54, y3, 40, 22);
  label(IDC_LW_RESET_CMD, x += 44, y3, 90, 18);
  // Keeps 140 pixels to the right for the timeout's label and edit, but never lets the reset
  // command get narrower than 120.
  const int resetWidth = std::max(120, w - (x + 94) - 140);
  place(IDC_LW_RESET_CMD, x += 94, y3, resetWidth, 22);
  label(IDC_LW_RESET_TIMEOUT, x += resetWidth + 4, y3, 70, 18);
  place(IDC_LW_RESET_TIMEOUT, x += 74, y3, 50, 22);
  const int y4 = 90;
  label(IDC_LW_EXPECT_BOOT, m, y4, 110, 18);
  place(IDC_LW_EXPECT_BOOT, m + 114, y4, 220, 22);
  label(IDC_LW_LOG_PATH, m + 340, y4, 30, 18);
  place(IDC_LW_LOG_PATH, m + 374, y4, std::max(100, w - m - 374 - 70), 22);
  place(IDC_LW_LOG_CHOOSE, w - m - 64, y4, 64, 22);
  const int y5 = 120;
  place(IDC_LW_START, m, y5, 90, 28);
  place(IDC_LW_STOP, m + 96, y5, 200, 28);
  place(IDC_LW_ABORT, m + 302, y5, 80, 28);
  place(IDC_LW_SEEN, m + 388, y5, 130, 28);
  place(IDC_LW_STATE, m + 526, y5 + 6, w - m - 526 - m, 18);
  const int top = 158, portsWidth = 130, sideWidth = 270;
  place(IDC_LW_PORTS_LABEL, m, top, portsWidth, 18);
  for (size_t i = 0; i < m_portBoxes.size(); ++i)
    MoveWindow(m_portBoxes[i], m, top + 20 + static_cast<int>(i) * 20, portsWidth, 20, TRUE);
  const int sideX = w - m - sideWidth;
  place(IDC_LW_TOTALS, sideX, top, sideWidth, 80);
  place(IDC_LW_REASONS, sideX, top + 84, sideWidth, 48);
  // The list of last boxes takes the rest of the height, at least 40 pixels.
  place(IDC_LW_LAST_BOXES, sideX, top + 136, sideWidth, std::max(40, h - m - top - 136));
  // The tiles: the grid of columns and rows whose tiles come closest to a card's shape.
  const int areaX = m + portsWidth + m, areaW = std::max(100, sideX - m - areaX), areaH = std::max(100, h - m - top);
  const int n = static_cast<int>(m_tiles.size());
  if (n == 0) return;
  int cols = 1;
  double best = 1e9;
  // Tries every column count. For example, 4 tiles in a 600 by 400 area: 1 column scores 1.70, 2
  // columns 0.31, 3 columns (200 by 200) 0.095, and 4 columns 1.08, so 3 columns in 2 rows wins.
  for (int c = 1; c <= n; ++c) {
    const int rows = (n + c - 1) / c;
    const double tw = static_cast<double>(areaW) / c, th = static_cast<double>(areaH) / rows;
    // Taking the log of the ratio against 1.1 gives the same cost to tiles too wide and tiles too
    // tall by the same factor.
    const double off = std::fabs(std::log((tw / th) / 1.1));
    if (off < best) best = off, cols = c;
  }
  const int rows = (n + cols - 1) / cols;
  // Tiles are never taller than they are wide; the last row may be part empty.
  const int tw = areaW / cols, th = std::min(areaH / rows, tw);
  Fonts(tw, th);
  // Row by row, with 4 pixels left between tiles.
  for (int i = 0; i < n; ++i)
    MoveWindow(m_tiles[i], areaX + (i % cols) * tw, top + (i / cols) * th, tw - 4, th - 4, TRUE);
}

void LineWindow::Fonts(int tileWidth, int tileHeight) {
  // Readable from two metres: the state word as large as the tile allows.
  const int big = std::max(14, std::min(tileHeight / 5, tileWidth / 6));
  // Fonts are made again only when the big height changes. For 200 by 200 tiles, big is min(40,
  // 33) = 33 and mid is max(11, 18) = 18.
  if (big == m_fontsFor) return;
  m_fontsFor = big;
  for (HFONT* font : {&m_bigFont, &m_midFont}) {
    if (*font) DeleteObject(*font);
    *font = nullptr;
  }
  // A negative height asks for that character height rather than cell height.
  m_bigFont = CreateFontA(-big, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial");
  m_midFont = CreateFontA(-std::max(11, big * 11 / 20), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, "Arial");
}

// The path is shown and kept even when the file cannot be read. The snapshot loaded here serves
// only the facts line: the reason it failed, or the file's name, size and SHA-256.
void LineWindow::SetImage(const std::string& path) {
  SetWindowTextA(Item(IDC_LW_IMAGE_PATH), path.c_str());
  m_settings.image = path;
  ImageSnapshot::Error error = ImageSnapshot::Error::None;
  const std::shared_ptr<const ImageSnapshot> image = ImageSnapshot::Load(path, &error);
  std::string facts;
  if (!image) {
    facts = std::string("cannot read it: ") + ImageSnapshot::Describe(error);
  } else {
    // Either separator ends the folder part, so only the file name is shown.
    const size_t slash = path.find_last_of("\\/");
    facts = (slash == std::string::npos ? path : path.substr(slash + 1)) + "   " + SizeText(image->Size()) +
            "   SHA-256 " + image->Sha256Hex();
  }
  SetWindowTextA(Item(IDC_LW_IMAGE_FACTS), facts.c_str());
}

void LineWindow::ChooseImage() {
  char file[MAX_PATH] = "";
  // The dialog opens on the current image; lstrcpynA cuts the path to fit MAX_PATH and always ends
  // it.
  lstrcpynA(file, m_settings.image.c_str(), MAX_PATH);
  // Pairs of shown text and pattern; the literal's own terminating NUL ends the list.
  static const char kFilter[] = "IRD File   (*.ird)\0*.ird\0All Files   (*.*)\0*.*\0";
  OPENFILENAMEA ofn;
  ZeroMemory(&ofn, sizeof ofn);
  // The size of the structure that Windows 95 and NT 4 know; newer systems accept it too.
  ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
  ofn.hwndOwner = m_hwnd;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.Flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_EXPLORER;
  // On a cancel or a failure nothing changes.
  if (!GetOpenFileNameA(&ofn)) return;
  SetImage(file);
  Save();
}

void LineWindow::ChooseLog() {
  char file[MAX_PATH] = "";
  // Starts from the edit's text, which may have been typed and not yet saved.
  lstrcpynA(file, TextOf(Item(IDC_LW_LOG_PATH)).c_str(), MAX_PATH);
  static const char kFilter[] = "Box records   (*.jsonl)\0*.jsonl\0All Files   (*.*)\0*.*\0";
  OPENFILENAMEA ofn;
  ZeroMemory(&ofn, sizeof ofn);
  ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
  ofn.hwndOwner = m_hwnd;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrDefExt = "jsonl";
  // The log is only ever appended to: an existing one is no reason to ask.
  ofn.Flags = OFN_HIDEREADONLY | OFN_EXPLORER | OFN_PATHMUSTEXIST;
  if (!GetSaveFileNameA(&ofn)) return;
  SetWindowTextA(Item(IDC_LW_LOG_PATH), file);
  // ReadOptions brings the new path into m_settings along with the other fields before saving.
  ReadOptions();
  Save();
}

// Reads the option controls into m_settings, clamped to the ranges LoadLineSettings accepts at the
// bottom: count at least 1, retries up to 100, and timeout 1 to 3600 (for example, "5000" becomes
// 3600). Empty or non-digit text falls back to 1, 0 and 30. The image and the ticked ports are
// left alone.
void LineWindow::ReadOptions() {
  m_settings.boxAfterBox = IsDlgButtonChecked(m_hwnd, IDC_LW_BOX_AFTER_BOX) == BST_CHECKED;
  m_settings.count = std::max(1u, NumberOf(Item(IDC_LW_COUNT), 1));
  m_settings.retries = std::min(100u, NumberOf(Item(IDC_LW_RETRIES), 0));
  m_settings.resetCmd = TextOf(Item(IDC_LW_RESET_CMD));
  m_settings.resetTimeout = std::max(1u, std::min(3600u, NumberOf(Item(IDC_LW_RESET_TIMEOUT), 30)));
  m_settings.expectBoot = TextOf(Item(IDC_LW_EXPECT_BOOT));
  m_settings.logPath = TextOf(Item(IDC_LW_LOG_PATH));
}

bool LineWindow::Ticked(const std::string& name) const {
  for (const std::string& ticked : m_settings.ports)
    if (ticked == name) return true;
  return false;
}

// The found ports count as changed on any difference in number, order or device path, and then the
// tick boxes are rebuilt. During a run each found port is matched to the line's ports by device
// path.
void LineWindow::Rescan() {
  const PortList found = PortsFoundNow();
  bool same = found.size() == m_found.size();
  for (size_t i = 0; same && i < found.size(); ++i) same = found[i].strDevicePath == m_found[i].strDevicePath;
  if (!same) {
    m_found = found;
    ShowPorts();
  }
  if (!m_run) return;
  // A port of the line that went away and is back is served again; a ticked port that was not
  // there at the start joins the line.
  for (const SSerInfo& port : m_found) {
    const std::vector<SSerInfo>& line = m_run->Ports();
    size_t i = 0;
    while (i < line.size() && line[i].strDevicePath != port.strDevicePath) ++i;
    if (i < line.size()) {
      // A port of the line that came back and still owes boxes is served again, and its tile shows
      // waiting from box 0.
      if (m_run->OwesBoxes(i)) {
        m_run->Revive(i);
        m_model.Waiting(i, 0, Now());
        ShowTile(i);
      }
    } else if (Ticked(PortLabel(port)) && !m_stopping) {
      const size_t added = m_run->AddPort(port);
      // AddPort gives SIZE_MAX when it does not take the port; then no tile is made.
      if (added == SIZE_MAX) continue;
      m_model.AddPort(PortLabel(port));
      MakeTiles(m_model.Tiles().size());
    }
  }
}

// Every tick box is made again, ticked from the saved names rather than from the old boxes, so
// ticks survive a rescan that reorders ports. While a run exists the boxes stay disabled.
void LineWindow::ShowPorts() {
  for (HWND box : m_portBoxes) DestroyWindow(box);
  m_portBoxes.clear();
  for (size_t i = 0; i < m_found.size(); ++i) {
    const std::string name = PortLabel(m_found[i]);
    HWND box = Control("BUTTON", name.c_str(), WS_TABSTOP | BS_AUTOCHECKBOX, IDC_LW_PORT_FIRST + static_cast<int>(i));
    SendMessageA(box, BM_SETCHECK, Ticked(name) ? BST_CHECKED : BST_UNCHECKED, 0);
    if (m_run) EnableWindow(box, FALSE);
    // In the tab order right after the ports' label.
    SetWindowPos(box, i == 0 ? Item(IDC_LW_PORTS_LABEL) : m_portBoxes.back(), 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    m_portBoxes.push_back(box);
  }
  if (m_found.empty()) SetWindowTextA(Item(IDC_LW_PORTS_LABEL), "&Ports: none found");
  else SetWindowTextA(Item(IDC_LW_PORTS_LABEL), "&Ports");
  // The tiles follow the ticks only when no line runs and no ended line's results are on show, so
  // those results stay until the person changes something.
  if (!m_run && !m_ended) TicksChanged();
  Layout();
}

void LineWindow::TicksChanged() {
  // Before a run the tiles are the ticked ports that are there.
  std::vector<std::string> names;
  for (size_t i = 0; i < m_found.size() && i < m_portBoxes.size(); ++i)
    if (SendMessageA(m_portBoxes[i], BM_GETCHECK, 0, 0) == BST_CHECKED) names.push_back(PortLabel(m_found[i]));
  ReadOptions();
  // A count of 0 means box after box.
  m_model.Reset(names, m_settings.boxAfterBox ? 0 : m_settings.count);
  MakeTiles(names.size());
  ShowTotals();
}

// Tiles are removed from the end and added with ID IDC_LW_TILE_FIRST + index, which is how
// TileProc finds its index.
void LineWindow::MakeTiles(size_t count) {
  while (m_tiles.size() > count) {
    DestroyWindow(m_tiles.back());
    m_tiles.pop_back();
  }
  while (m_tiles.size() < count) {
    const int id = IDC_LW_TILE_FIRST + static_cast<int>(m_tiles.size());
    HWND tile = CreateWindowExA(0, kTileClass, "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 10, 10, m_hwnd,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), m_instance, this);
    // TileProc reads this pointer, so messages sent during CreateWindowExA still see null and only
    // get default handling.
    SetWindowLongPtrA(tile, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_tiles.push_back(tile);
  }
  // Clearing the cache makes every ShowTile below set its tile's text again.
  m_tileText.assign(m_tiles.size(), std::string());
  for (size_t i = 0; i < m_tiles.size(); ++i) ShowTile(i);
  Layout();
}

void LineWindow::ShowTile(size_t i) {
  // Indexes past the tiles are ignored.
  if (i >= m_tiles.size()) return;
  std::string text;
  for (const std::string& line : m_model.TileLines(i)) text += (text.empty() ? "" : "\n") + line;
  const Tile& tile = m_model.Tiles()[i];
  if (tile.attention) text += "\nattention";
  // Unchanged text means no SetWindowTextA and no repaint.
  if (text == m_tileText[i]) return;
  m_tileText[i] = text;
  // The text is what a reader of the window (a screen reader, a test) gets; the drawing shows it.
  SetWindowTextA(m_tiles[i], text.c_str());
  InvalidateRect(m_tiles[i], nullptr, FALSE);
}

// The last boxes list is refilled only when a line differs from what it shows.
void LineWindow::ShowTotals() {
  const double now = Now();
  std::string totals = m_model.TotalsText(now);
  SetWindowTextA(Item(IDC_LW_TOTALS), totals.c_str());
  const std::string reasons = m_model.ReasonsText();
  SetWindowTextA(Item(IDC_LW_REASONS), reasons.empty() ? "failures by reason: none" : ("failures by reason: " + reasons).c_str());
  HWND list = Item(IDC_LW_LAST_BOXES);
  const std::vector<std::string> lines = m_model.LastBoxLines();
  const LRESULT shown = SendMessageA(list, LB_GETCOUNT, 0, 0);
  bool same = shown == static_cast<LRESULT>(lines.size());
  for (size_t i = 0; same && i < lines.size(); ++i) {
    char text[512] = "";
    // A line of 512 characters or more is not read and stays empty, so it differs and forces a
    // refill.
    if (SendMessageA(list, LB_GETTEXTLEN, i, 0) < static_cast<LRESULT>(sizeof text))
      SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
    same = lines[i] == text;
  }
  if (same) return;
  // Redraw stays off while the list is refilled, so it is drawn once at the end.
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  for (const std::string& line : lines) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
  SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
}

// Start and the options are enabled only when idle, and Stop and Abort only while running; Seen is
// never touched. Dropping files is also refused while running.
void LineWindow::Running(bool running) {
  for (int id : {IDC_LW_IMAGE_CHOOSE, IDC_LW_BOX_AFTER_BOX, IDC_LW_COUNT_MODE, IDC_LW_COUNT, IDC_LW_RETRIES,
                 IDC_LW_RESET_CMD, IDC_LW_RESET_TIMEOUT, IDC_LW_EXPECT_BOOT, IDC_LW_LOG_PATH, IDC_LW_LOG_CHOOSE,
                 IDC_LW_START})
    EnableWindow(Item(id), !running);
  for (HWND box : m_portBoxes) EnableWindow(box, !running);
  EnableWindow(Item(IDC_LW_STOP), running);
  EnableWindow(Item(IDC_LW_ABORT), running);
  DragAcceptFiles(m_hwnd, !running);
}

// The options and ticks are saved even when the line is refused. The LineRun goes into m_run only
// after Prepare accepts it, so a refused one is destroyed here and the window stays idle with the
// reason in the state line.
void LineWindow::Start() {
  if (m_run) return;
  ReadOptions();
  std::vector<SSerInfo> ports;
  std::vector<std::string> names;
  for (size_t i = 0; i < m_found.size() && i < m_portBoxes.size(); ++i)
    if (SendMessageA(m_portBoxes[i], BM_GETCHECK, 0, 0) == BST_CHECKED) {
      ports.push_back(m_found[i]);
      names.push_back(PortLabel(m_found[i]));
    }
  Save();
  LineRunOptions options;
  options.image = m_settings.image;
  options.logPath = m_settings.logPath;
  options.count = m_settings.boxAfterBox ? 0 : m_settings.count;
  options.retries = m_settings.retries;
  options.resetCmd = m_settings.resetCmd;
  options.resetTimeout = m_settings.resetTimeout;
  options.expectBoot = m_settings.expectBoot;
  HWND hwnd = m_hwnd;
  // Posted, never sent: the station's thread goes on at once whatever the window is doing.
  auto run = std::make_unique<LineRun>(options, [hwnd] { PostMessageA(hwnd, kLineEvents, 0, 0); });
  const std::string refusal = run->Prepare(ports);
  if (!refusal.empty()) {
    SetState("not started: " + refusal);
    return;
  }
  m_run = std::move(run);
  m_stopping = false;
  m_ended = false;
  m_model.Reset(names, options.count);
  m_model.Started(Now());
  MakeTiles(names.size());
  Running(true);
  // An adapter whose latency timer slows every box is said once, here; changing it needs an
  // administrator, so it is left as it is.
  std::string state = "running";
  // Empty advice means there is nothing to say about that port.
  for (const SSerInfo& port : ports)
    if (const std::string advice = LatencyAdvice(port); !advice.empty())
      state += ". Warning: " + PortLabel(port) + ": " + advice;
  SetState(state);
  m_run->Start();
  ShowTotals();
}

// One posted message may stand for many events, since the queue is drained whole.
void LineWindow::TakeEvents() {
  if (!m_run) return;
  Show(m_run->TakeEvents());
  CheckEnd();
}

// Each event updates the model, and each tile touched gets one redraw after the loop. Events for a
// port with no tile still reach the model.
void LineWindow::Show(const std::vector<LineEvent>& events) {
  const double now = Now();
  std::vector<bool> changed(m_tiles.size(), false);
  for (const LineEvent& event : events) {
    const size_t i = event.port;
    switch (event.kind) {
      case LineEvent::Kind::Status:
        // Other states in a Status event are not shown here.
        if (event.state == PortState::Waiting) m_model.Waiting(i, event.box, now);
        if (event.state == PortState::Serving) m_model.BoxStarted(i, event.box, now);
        if (event.state == PortState::Booting) m_model.Booting(i);
        break;
      case LineEvent::Kind::Progress: m_model.Progress(i, event.bytes, event.total, event.seconds, now); break;
      case LineEvent::Kind::Box: {
        BoxEndShown end;
        end.box = event.box;
        // A box neither completed nor interrupted is shown as a failure.
        end.completed = event.outcome == PortState::Completed;
        end.interrupted = event.outcome == PortState::Interrupted;
        end.reason = event.reason;
        end.reasonText = event.reasonText;
        end.seconds = event.seconds;
        end.bytes = event.bytes;
        m_model.BoxEnded(i, end);
        // The failure replaces the state line's text.
        if (!event.logged) SetState("a box record could not be written to the log: " + event.text);
        break;
      }
      case LineEvent::Kind::PortFailed: m_model.PortProblem(i, event.failure == PortFailure::Gone, event.text); break;
      // Other event kinds change nothing in the window.
      default: break;
    }
    if (i < changed.size()) changed[i] = true;
  }
  for (size_t i = 0; i < changed.size(); ++i)
    if (changed[i]) ShowTile(i);
  ShowTotals();
}

// The line ends only when every station has ended and, unless it is stopping, no port that went
// away still owes boxes; such a port keeps the line open for Rescan to revive it.
void LineWindow::CheckEnd() {
  if (!m_run || !m_run->Finished()) return;
  // A port that went away owes its boxes and is waited for, unless the line is stopping.
  if (!m_stopping)
    for (size_t i = 0; i < m_run->Ports().size(); ++i)
      if (m_run->OwesBoxes(i)) return;
  // Join waits for the threads and the log's last record; the events that arrived meanwhile are
  // still taken below.
  m_run->Join();
  // Whatever came in while joining: the last boxes, once the log had them.
  Show(m_run->TakeEvents());
  m_run.reset();
  // Marks the tiles and totals as the ended line's, so ShowPorts leaves them in place.
  m_ended = true;
  m_model.Ended(Now());
  Running(false);
  SetState("ended: " + std::to_string(m_model.Completed()) + " completed, " + std::to_string(m_model.Failed()) +
           " failed");
  ShowTotals();
}

void LineWindow::OnCommand(int id, int code) {
  // The name is removed and then added back if ticked, so it is never listed twice and the list
  // keeps the order things were ticked. Clicks during a run are ignored.
  if (id >= IDC_LW_PORT_FIRST && id < IDC_LW_PORT_FIRST + static_cast<int>(m_portBoxes.size())) {
    if (code != BN_CLICKED || m_run) return;
    const std::string name = PortLabel(m_found[id - IDC_LW_PORT_FIRST]);
    const bool on = SendMessageA(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED;
    std::vector<std::string> ticked;
    for (const std::string& other : m_settings.ports)
      if (other != name) ticked.push_back(other);
    if (on) ticked.push_back(name);
    m_settings.ports = ticked;
    m_ended = false;
    TicksChanged();
    Save();
    return;
  }
  // Tiles have no commands.
  if (id >= IDC_LW_TILE_FIRST) return;
  switch (id) {
    case IDC_LW_IMAGE_CHOOSE: ChooseImage(); break;
    case IDC_LW_LOG_CHOOSE: ChooseLog(); break;
    case IDC_LW_BOX_AFTER_BOX:
    case IDC_LW_COUNT_MODE:
      if (code == BN_CLICKED && !m_run) {
        m_ended = false;
        TicksChanged();
        Save();
      }
      break;
    case IDC_LW_COUNT:
    case IDC_LW_RETRIES:
    case IDC_LW_RESET_CMD:
    case IDC_LW_RESET_TIMEOUT:
    case IDC_LW_EXPECT_BOOT:
    case IDC_LW_LOG_PATH:
      // Edits are read and saved when focus leaves them, not on every key.
      if (code == EN_KILLFOCUS && !m_run) {
        ReadOptions();
        Save();
      }
      break;
    case IDC_LW_START: Start(); break;
    case IDC_LW_STOP:
      // Takes effect only once. CheckEnd runs at once so a line whose stations have all ended
      // finishes now instead of at the next tick.
      if (m_run && !m_stopping) {
        m_stopping = true;
        m_run->StopAfterBoxes();
        SetState("stopping after the boxes in progress");
        EnableWindow(Item(IDC_LW_STOP), FALSE);
        CheckEnd();
      }
      break;
    case IDC_LW_ABORT:
      if (m_run) {
        // May come after Stop; m_stopping also stops owed boxes from holding the end.
        m_stopping = true;
        m_run->Abort();
        SetState("aborting");
        CheckEnd();
      }
      break;
    case IDC_LW_SEEN:
      m_model.AcknowledgeAll();
      for (size_t i = 0; i < m_tiles.size(); ++i) ShowTile(i);
      break;
    default: break;
  }
}

LRESULT LineWindow::OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CREATE: OnCreate(); return 0;
    case WM_SIZE: Layout(); return 0;
    case WM_GETMINMAXINFO: {
      MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lParam);
      // The window can be dragged no smaller than 800 by 500.
      info->ptMinTrackSize.x = 800;
      info->ptMinTrackSize.y = 500;
      return 0;
    }
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
    case kLineEvents: TakeEvents(); return 0;
    case WM_TIMER:
      if (wParam == kTickTimer) {
        m_model.Tick(Now());
        for (size_t i = 0; i < m_tiles.size(); ++i) ShowTile(i);
        ShowTotals();
        CheckEnd();
      } else if (wParam == kRescanTimer) {
        Rescan();
      }
      return 0;
    case WM_DROPFILES: {
      HDROP drop = reinterpret_cast<HDROP>(wParam);
      char path[MAX_PATH] = "";
      // An index of 0xFFFFFFFF asks for the number of files. Only the first file is taken, and
      // nothing is taken while a line runs; DragFinish is called either way.
      if (!m_run && DragQueryFileA(drop, 0xFFFFFFFF, nullptr, 0) >= 1 && DragQueryFileA(drop, 0, path, sizeof path)) {
        SetImage(path);
        Save();
      }
      DragFinish(drop);
      return 0;
    }
    case WM_CLOSE:
      // The question comes only while stations are still running, and Cancel is the default.
      if (m_run && !m_run->Finished()) {
        // Boxes in progress would be cut off: a person decides.
        if (MessageBoxA(m_hwnd, "Boxes are being served. Abort them and close the window?", LINEWIN_CAPTION,
                        MB_OKCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2) != IDOK)
          return 0;
        if (m_run) m_run->Abort();
      }
      // Waits for the stations and the log before the LineRun is destroyed; the options are then
      // saved from the controls.
      if (m_run) m_run->Join();
      m_run.reset();
      ReadOptions();
      Save();
      DestroyWindow(m_hwnd);
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: break;
  }
  return DefWindowProcA(m_hwnd, msg, wParam, lParam);
}

// Fills the tile with its state's colour, then draws the model's tile lines: the first in the mid
// font, the second as large as fits, then a progress bar while serving or stalled, then two more
// lines. It reads lines[0] to lines[4], so it relies on TileLines giving at least five.
void LineWindow::PaintTile(HWND tileWnd, HDC dc, size_t i) {
  RECT r;
  GetClientRect(tileWnd, &r);
  const Tile* tile = i < m_model.Tiles().size() ? &m_model.Tiles()[i] : nullptr;
  COLORREF back = RGB(245, 245, 245), ink = RGB(0, 0, 0);
  if (tile) {
    switch (tile->state) {
      case TileState::Completed: back = RGB(40, 150, 60), ink = RGB(255, 255, 255); break;
      case TileState::Serving: case TileState::Booting: back = RGB(225, 235, 255); break;
      case TileState::Stalled: back = RGB(250, 190, 40); break;
      case TileState::Gone: case TileState::PortFailed: case TileState::Interrupted: back = RGB(170, 170, 170); break;
      default: break;
    }
    // A failure nobody has seen yet stands out whatever the port does meanwhile.
    if (tile->attention || tile->state == TileState::Failed) back = RGB(210, 30, 30), ink = RGB(255, 255, 255);
  }
  HBRUSH brush = CreateSolidBrush(back);
  FillRect(dc, &r, brush);
  DeleteObject(brush);
  // The focus rectangle sits 2 pixels inside the edge.
  if (GetFocus() == tileWnd) {
    RECT focus = r;
    InflateRect(&focus, -2, -2);
    DrawFocusRect(dc, &focus);
  }
  if (!tile) return;
  const std::vector<std::string> lines = m_model.TileLines(i);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ink);
  const int pad = 6, width = r.right - r.left;
  int y = pad;
  // Each line is as tall as its font's metrics, with an ellipsis when too long. DT_NOPREFIX keeps
  // an '&' in a port name from turning into an underline.
  auto draw = [&](const std::string& text, HFONT font) {
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA metrics;
    GetTextMetricsA(dc, &metrics);
    RECT line = {pad, y, width - pad, y + metrics.tmHeight};
    DrawTextA(dc, text.c_str(), -1, &line, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX | DT_LEFT);
    SelectObject(dc, old);
    y += metrics.tmHeight + 2;
  };
  draw(lines[0], m_midFont);
  // The state in large letters; a long one ("FAILED past-end") in smaller ones rather than cut.
  HFONT stateFont = m_bigFont;
  {
    HGDIOBJ old = SelectObject(dc, m_bigFont);
    RECT need = {0, 0, 0, 0};
    // DT_CALCRECT only measures the state text in the big font, and draws nothing.
    DrawTextA(dc, lines[1].c_str(), -1, &need, DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
    SelectObject(dc, old);
    if (need.right > width - 2 * pad) stateFont = m_midFont;
  }
  draw(lines[1], stateFont);
  draw(lines[2], m_midFont);
  // The bar: how much of the image the box has.
  if (tile->state == TileState::Serving || tile->state == TileState::Stalled) {
    // A sixth of the height left under the text, at least 8 pixels.
    const int barHeight = std::max(8, static_cast<int>(r.bottom - y) / 6);
    RECT bar = {pad, y, width - pad, y + barHeight};
    FrameRect(dc, &bar, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    if (tile->total != 0) {
      RECT done = bar;
      // The fraction is capped at 1. For example, 300 of 1200 bytes on a 180-pixel bar fills 45
      // pixels. With a total of 0 only the frame is drawn.
      done.right = bar.left + static_cast<LONG>((bar.right - bar.left) * (tile->bytes >= tile->total ? 1.0 : static_cast<double>(tile->bytes) / tile->total));
      HBRUSH fill = CreateSolidBrush(RGB(30, 90, 200));
      FillRect(dc, &done, fill);
      DeleteObject(fill);
    }
    y += barHeight + 4;
  }
  draw(lines[3], m_midFont);
  draw(lines[4], m_midFont);
}

LRESULT CALLBACK LineWindow::TileProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LineWindow* self = reinterpret_cast<LineWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // The tile's index comes from its control ID, which MakeTiles set.
  const size_t i = static_cast<size_t>(GetDlgCtrlID(hwnd) - IDC_LW_TILE_FIRST);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (self) self->PaintTile(hwnd, dc, i);
      EndPaint(hwnd, &ps);
      return 0;
    }
    // WM_PAINT fills the whole tile, so skipping the erase avoids flicker.
    case WM_ERASEBKGND: return 1;
    case WM_SETFOCUS:
    // Repaints so the focus rectangle appears or goes.
    case WM_KILLFOCUS: InvalidateRect(hwnd, nullptr, FALSE); return 0;
    // Lets IsDialogMessageA hand WM_CHAR, and so Space, to the tile.
    case WM_GETDLGCODE: return DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      [[fallthrough]];
    case WM_CHAR:
      // A click, or Space on the tile: a person has seen its failure.
      if (self && (msg == WM_LBUTTONDOWN || wParam == ' ')) {
        self->m_model.Acknowledge(i);
        self->ShowTile(i);
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    default: break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  InitCommonControls();
  LineWindow window(instance);
  if (!window.Create()) return 1;
  ShowWindow(window.Window(), show);
  UpdateWindow(window.Window());
  MSG msg;
  // GetMessageA gives 0 on WM_QUIT, which WM_DESTROY posts, and -1 on failure; either ends the
  // loop.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    // Tab, Shift+Tab and the underlined letters move between the controls, as in a dialog.
    if (IsDialogMessageA(window.Window(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return static_cast<int>(msg.wParam);
}
