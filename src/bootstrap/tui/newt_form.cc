#include "bootstrap/tui/newt_form.h"

#include <langinfo.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bootstrap/tui/navigator.h"
#include "bootstrap/tui/newt_library.h"
#include "bootstrap/tui/text_layout.h"
#include "common/gotext.h"

namespace ombrix::bootstrap::tui {

namespace {

// The loaded newt. Everything that draws runs after TerminalReady, which
// loads it or fails.
const NewtLibrary& newt() { return **LoadNewt(); }

constexpr int kKeyCtrlC = 3;
constexpr int kMaxWindowWidth = 76;  // fits an 80-column terminal with its shadow
constexpr int kMargin = 2;
constexpr int kErrorColors = NEWT_COLORSET_CUSTOM(1);
constexpr int kHintColors = NEWT_COLORSET_CUSTOM(2);

// Woken by the end of the context and by the stop signals. Made once and
// never closed, so a signal handler running on another thread can never
// write to a descriptor that was closed and reused.
int wakeFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd(), &one, sizeof one);
}

void drainWake() {
  uint64_t count;
  while (read(wakeFd(), &count, sizeof count) > 0) {
  }
}

std::atomic<bool> g_running{false};
volatile std::sig_atomic_t g_signal = 0;

extern "C" void onStopSignal(int sig) {
  g_signal = sig;
  const int saved = errno;
  wake();
  errno = saved;
}

// Catches the signals that would otherwise kill the process with the
// terminal left raw, for as long as the form runs. Signals whose disposition
// is not the default (ignored, or handled by the caller) are left alone; a
// caller that blocks them and takes them from a signalfd cancels the context
// instead.
class SignalGuard {
 public:
  SignalGuard() {
    g_signal = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      struct sigaction current {};
      if (sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction catcher {};
      catcher.sa_handler = onStopSignal;
      sigemptyset(&catcher.sa_mask);
      if (sigaction(kSignals[i], &catcher, &saved_[i]) == 0) installed_[i] = true;
    }
  }
  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (installed_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved_[std::size(kSignals)] {};
  bool installed_[std::size(kSignals)] = {};
};

}  // namespace

Error TerminalReady() {
  if (isatty(STDIN_FILENO) != 1) return Error::New("standard input is not a terminal");
  if (isatty(STDOUT_FILENO) != 1) return Error::New("standard output is not a terminal");
  if (auto lib = LoadNewt(); !lib) return lib.error();
  // newt ends the process on a terminal type it cannot find: ask first.
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || newt().SLtt_initialize(const_cast<char*>(term)) < 0) {
    return Error::New("terminal type " + Quote(term == nullptr ? "" : term) + " is not supported (check TERM)");
  }
  return Error();
}

namespace {

// newt's screen from newtInit to newtFinished, with the locale newt needs to
// draw UTF-8. The previous LC_CTYPE comes back at the end (the bootstrap
// command runs no other thread that depends on it meanwhile).
class Screen {
 public:
  static Result<std::unique_ptr<Screen>> Open() {
    if (Error err = TerminalReady()) return Fail(err);
    if (wakeFd() < 0) return Fail("eventfd: " + std::string(std::strerror(errno)));
    if (g_running.exchange(true)) return Fail("another form is already running");
    auto screen = std::unique_ptr<Screen>(new Screen());
    if (newt().newtInit() != 0) return Fail("cannot initialise the terminal");
    screen->initialised_ = true;
    return screen;
  }

  ~Screen() {
    if (initialised_) {
      newt().newtPopHelpLine();
      newt().newtCls();
      newt().newtRefresh();
      newt().newtFinished();
    }
    std::setlocale(LC_CTYPE, saved_locale_.c_str());
    g_running = false;
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool utf8() const { return utf8_; }

 private:
  Screen() {
    if (const char* current = std::setlocale(LC_CTYPE, nullptr)) saved_locale_ = current;
    std::setlocale(LC_CTYPE, "");
    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }

  std::string saved_locale_ = "C";
  bool utf8_ = false;
  bool initialised_ = false;
};

const char* helpFor(const Field* focused) {
  if (focused == nullptr || std::holds_alternative<Input>(*focused)) {
    return " Tab/Enter/Down: next   Shift-Tab/Up: back   Esc/Ctrl-C: abort";
  }
  if (std::holds_alternative<Select>(*focused)) {
    return " Up/Down: choose   Tab/Enter: next   Shift-Tab: back   Esc/Ctrl-C: abort";
  }
  // At most 79 columns, like the others: the help line is not wrapped.
  return " Left/Right/y/n: answer   Tab/Enter: next   Shift-Tab: back   Esc/Ctrl-C: abort";
}

// The line under a text input or a confirmation: the field's error, else the
// input's placeholder while it is empty. Kept current while the operator types.
struct StatusLine {
  newtComponent box = nullptr;
  newtComponent entry = nullptr;  // null for a confirmation
  std::string placeholder;
  std::string error;
  int width = 0;
  bool utf8 = true;
  std::string shown;

  void Update() {
    std::string text;
    int colors = kHintColors;
    if (!error.empty()) {
      text = "! " + error;
      colors = kErrorColors;
    } else if (entry != nullptr && !placeholder.empty()) {
      const char* value = newt().newtEntryGetValue(entry);
      if (value == nullptr || *value == '\0') text = "e.g. " + placeholder;
    }
    std::vector<std::string> lines = WrapText(ForTerminal(text, utf8), static_cast<size_t>(width));
    lines.resize(2);  // two rows; a longer error is cut
    text = lines[0] + "\n" + lines[1];
    if (text == shown) return;
    shown = text;
    newt().newtTextboxSetColors(box, colors, colors);
    newt().newtTextboxSetText(box, text.c_str());
  }
};

extern "C" void onEntryChanged(newtComponent, void* data) { static_cast<StatusLine*>(data)->Update(); }

// The options of a choice list, the current one marked, so the choice shows
// without colours too.
struct ChoiceList {
  newtComponent list = nullptr;
  std::vector<std::string> labels;
  int marked = -1;

  void Update() {
    const int current = static_cast<int>(reinterpret_cast<intptr_t>(newt().newtListboxGetCurrent(list)));
    if (current == marked) return;
    marked = current;
    for (size_t o = 0; o < labels.size(); ++o) {
      const std::string text = (static_cast<int>(o) == current ? "(*) " : "( ) ") + labels[o];
      newt().newtListboxSetEntry(list, static_cast<int>(o), text.c_str());
    }
  }
};

extern "C" void onChoiceMoved(newtComponent, void* data) { static_cast<ChoiceList*>(data)->Update(); }

// The window and newt form of the current page, built for the focused field.
class PageView {
 public:
  PageView(Navigator& nav, bool utf8, std::optional<SteadyTime> deadline) : nav_(nav), utf8_(utf8) {
    const Page& page = nav.form().pages[nav.page()];
    int cols = 0;
    int rows = 0;
    newt().newtGetScreenSize(&cols, &rows);
    const int width = std::clamp(cols - 4, 20, kMaxWindowWidth);
    text_width_ = width - 2 * kMargin;
    components_.resize(page.fields.size());
    form_ = newt().newtForm(nullptr, nullptr, NEWT_FLAG_NOF12);
    int row = 1;
    for (size_t i = 0; i < page.fields.size(); ++i) row = addField(i, page.fields[i], row);
    height_ = row;

    const std::string root = ForTerminal("Ombrix agent bootstrap — page " + std::to_string(nav.page() + 1) +
                                             " of " + std::to_string(nav.form().pages.size()),
                                         utf8_);
    newt().newtDrawRootText(1, 0, (root + std::string(std::max(0, cols - 2 - static_cast<int>(Columns(root))), ' ')).c_str());
    newt().newtCenteredWindow(width, height_, ForTerminal(page.title, utf8_).c_str());
    window_open_ = true;
    for (auto& c : components_) {
      for (newtComponent co : c) newt().newtFormAddComponent(form_, co);
    }
    for (auto& s : status_) s->Update();

    const Field* focused = nav.focus() ? &page.fields[*nav.focus()] : nullptr;
    newt().newtPopHelpLine();
    newt().newtPushHelpLine(helpFor(focused));
    for (int key : {int(NEWT_KEY_TAB), int(NEWT_KEY_UNTAB), int(NEWT_KEY_ESCAPE), kKeyCtrlC}) newt().newtFormAddHotKey(form_, key);
    if (focused == nullptr || !std::holds_alternative<Select>(*focused)) {
      newt().newtFormAddHotKey(form_, NEWT_KEY_UP);
      newt().newtFormAddHotKey(form_, NEWT_KEY_DOWN);
    }
    if (focused == nullptr) newt().newtFormAddHotKey(form_, NEWT_KEY_ENTER);
    if (focused != nullptr && std::holds_alternative<Confirm>(*focused)) {
      for (int key : {int(NEWT_KEY_LEFT), int(NEWT_KEY_RIGHT), int('y'), int('Y'), int('n'), int('N')}) {
        newt().newtFormAddHotKey(form_, key);
      }
    }
    if (focused != nullptr) {
      const auto& c = components_[*nav.focus()];
      newtComponent target = c.front();
      if (std::holds_alternative<Confirm>(*focused)) target = nav.answer(*nav.focus()) ? c[0] : c[1];
      newt().newtFormSetCurrent(form_, target);
    }
    newt().newtFormWatchFd(form_, wakeFd(), NEWT_FD_READ);
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      newt().newtFormSetTimer(form_, static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, INT_MAX)));
    }
  }

  ~PageView() {
    newt().newtFormDestroy(form_);
    if (window_open_) newt().newtPopWindow();
  }
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  newtExitStruct Run() {
    newtExitStruct es{};
    newt().newtFormRun(form_, &es);
    collect();
    return es;
  }

  // Which field a component belongs to and, for a confirmation, which answer.
  struct Hit {
    size_t field;
    bool yes;
  };
  std::optional<Hit> Find(newtComponent co) const {
    for (size_t i = 0; i < components_.size(); ++i) {
      for (size_t k = 0; k < components_[i].size(); ++k) {
        if (components_[i][k] == co) return Hit{i, k == 0};
      }
    }
    return std::nullopt;
  }

 private:
  // Adds the components of field i from row on; returns the next free row.
  int addField(size_t i, const Field& field, int row) {
    auto& parts = components_[i];
    if (std::holds_alternative<Note>(field)) {
      std::vector<std::string> echoes;
      for (const std::string& line : nav_.echoes(i)) {
        echoes.push_back(CutToWidth(ForTerminal(line, utf8_), static_cast<size_t>(text_width_), utf8_));
      }
      return addHeading(std::get<Note>(field).title, std::get<Note>(field).description, row, echoes) + 1;
    }
    std::visit([&](const auto& f) { row = addHeading(f.title, f.description, row); }, field);
    if (const auto* sel = std::get_if<Select>(&field)) {
      const int height = static_cast<int>(std::max<size_t>(1, sel->options.size()));
      newtComponent list = newt().newtListbox(kMargin, row, height, NEWT_FLAG_RETURNEXIT);
      newt().newtListboxSetWidth(list, text_width_);
      auto choices = std::make_unique<ChoiceList>();
      choices->list = list;
      for (size_t o = 0; o < sel->options.size(); ++o) {
        choices->labels.push_back(ForTerminal(sel->options[o].label, utf8_));
        newt().newtListboxAppendEntry(list, choices->labels.back().c_str(), reinterpret_cast<void*>(static_cast<intptr_t>(o)));
      }
      if (nav_.choice(i) < sel->options.size()) newt().newtListboxSetCurrent(list, static_cast<int>(nav_.choice(i)));
      choices->Update();
      newt().newtComponentAddCallback(list, onChoiceMoved, choices.get());
      choices_.push_back(std::move(choices));
      parts.push_back(list);
      return row + height + 1;
    }
    auto status = std::make_unique<StatusLine>();
    status->error = nav_.error(i);
    status->width = text_width_;
    status->utf8 = utf8_;
    if (const auto* in = std::get_if<Input>(&field)) {
      const int flags = NEWT_FLAG_RETURNEXIT | NEWT_FLAG_SCROLL | (in->masked ? NEWT_FLAG_PASSWORD : 0);
      newtComponent entry = newt().newtEntry(kMargin, row, "", text_width_, nullptr, flags);
      newt().newtEntrySet(entry, nav_.text(i).c_str(), 1);
      status->entry = entry;
      status->placeholder = in->placeholder;
      newt().newtComponentAddCallback(entry, onEntryChanged, status.get());
      parts.push_back(entry);
    } else if (const auto* c = std::get_if<Confirm>(&field)) {
      const bool yes = nav_.answer(i);
      const std::string yes_label = ForTerminal((yes ? "(*) " : "( ) ") + c->affirmative, utf8_);
      const std::string no_label = ForTerminal((yes ? "( ) " : "(*) ") + c->negative, utf8_);
      parts.push_back(newt().newtCompactButton(kMargin, row, yes_label.c_str()));
      parts.push_back(newt().newtCompactButton(kMargin + static_cast<int>(Columns(yes_label)) + 6, row, no_label.c_str()));
    }
    status->box = newt().newtTextbox(kMargin, row + 1, text_width_, 2, 0);
    parts.push_back(status->box);
    status_.push_back(std::move(status));
    return row + 3;
  }

  // The title, the description wrapped to the width, then lines drawn as
  // they are (each fits the width).
  int addHeading(const std::string& title, const std::string& description, int row,
                 const std::vector<std::string>& lines_after = {}) {
    newtComponent label = newt().newtLabel(kMargin, row, ForTerminal(title, utf8_).c_str());
    newt().newtLabelSetColors(label, NEWT_COLORSET_TITLE);
    components_headings_.push_back(label);
    std::vector<std::string> lines;
    if (!description.empty() || lines_after.empty()) {
      lines = WrapText(ForTerminal(description, utf8_), static_cast<size_t>(text_width_));
    }
    lines.insert(lines.end(), lines_after.begin(), lines_after.end());
    std::string joined;
    for (const auto& l : lines) joined += (joined.empty() ? "" : "\n") + l;
    newtComponent box = newt().newtTextbox(kMargin, row + 1, text_width_, static_cast<int>(lines.size()), 0);
    newt().newtTextboxSetText(box, joined.c_str());
    components_headings_.push_back(box);
    newt().newtFormAddComponents(form_, label, box, nullptr);
    return row + 1 + static_cast<int>(lines.size());
  }

  // Copies what the operator typed or chose into the navigator.
  void collect() {
    const Page& page = nav_.form().pages[nav_.page()];
    for (size_t i = 0; i < page.fields.size(); ++i) {
      if (std::holds_alternative<Input>(page.fields[i])) {
        const char* value = newt().newtEntryGetValue(components_[i][0]);
        nav_.text(i) = value == nullptr ? "" : value;
      } else if (std::holds_alternative<Select>(page.fields[i])) {
        nav_.choice(i) = static_cast<size_t>(reinterpret_cast<intptr_t>(newt().newtListboxGetCurrent(components_[i][0])));
      }
    }
  }

  Navigator& nav_;
  const bool utf8_;
  int text_width_ = 0;
  int height_ = 0;
  bool window_open_ = false;
  newtComponent form_ = nullptr;
  std::vector<std::vector<newtComponent>> components_;  // per field; owned by form_
  std::vector<newtComponent> components_headings_;      // owned by form_
  std::vector<std::unique_ptr<StatusLine>> status_;
  std::vector<std::unique_ptr<ChoiceList>> choices_;
};

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
  }
}

void setColors() {
  newt().newtSetColor(kErrorColors, const_cast<char*>("red"), const_cast<char*>("lightgray"));
  newt().newtSetColor(kHintColors, const_cast<char*>("gray"), const_cast<char*>("lightgray"));
}

}  // namespace

// newt keeps the list of watched descriptors in a buffer that newtFormDestroy
// never frees: 8 bytes per page drawn, a few hundred bytes per wizard run.
// Leak checking in sanitized builds is told so, and still sees everything else.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:newtFormWatchFd\n";
}

Error NewtFormRunner::Run(const Context& ctx, const Form& form) {
  if (form.pages.empty()) return Error();
  auto screen = Screen::Open();
  if (!screen) return screen.error();
  drainWake();
  SignalGuard signals;
  CancelRegistration on_cancel = ctx.OnCancel(wake);
  setColors();
  newt().newtCls();
  newt().newtPushHelpLine("");

  Navigator nav(form);
  for (;;) {
    if (g_signal != 0) return Error::New("interrupted by " + signalName(g_signal));
    if (ctx.Done()) return ctx.Err();
    Navigator::Move move = Navigator::Move::kStayed;
    bool leaving = false;
    {
      PageView view(nav, (*screen)->utf8(), ctx.Deadline());
      const newtExitStruct es = view.Run();
      // A stop signal may also have cut the terminal's input short.
      if (g_signal != 0) continue;
      switch (es.reason) {
        case newtExitStruct::NEWT_EXIT_FDREADY:
        case newtExitStruct::NEWT_EXIT_TIMER:
          continue;  // the checks at the top of the loop tell why
        case newtExitStruct::NEWT_EXIT_ERROR:
          return Error::New("terminal input failed");
        case newtExitStruct::NEWT_EXIT_COMPONENT:
          if (auto hit = view.Find(es.u.co); hit && nav.focus() &&
              std::holds_alternative<Confirm>(form.pages[nav.page()].fields[hit->field])) {
            nav.answer(hit->field) = hit->yes;
          }
          move = nav.Next();
          leaving = true;
          break;
        case newtExitStruct::NEWT_EXIT_HOTKEY:
          switch (es.u.key) {
            case NEWT_KEY_ESCAPE:
            case kKeyCtrlC:
              return ErrAborted();
            case NEWT_KEY_TAB:
            case NEWT_KEY_DOWN:
            case NEWT_KEY_ENTER:
              move = nav.Next();
              leaving = true;
              break;
            case NEWT_KEY_UNTAB:
            case NEWT_KEY_UP:
              move = nav.Back();
              leaving = true;
              break;
            case NEWT_KEY_LEFT:
            case NEWT_KEY_RIGHT:
              if (nav.focus()) nav.answer(*nav.focus()) = !nav.answer(*nav.focus());
              break;
            case 'y':
            case 'Y':
            case 'n':
            case 'N':
              if (nav.focus()) nav.answer(*nav.focus()) = es.u.key == 'y' || es.u.key == 'Y';
              move = nav.Next();
              leaving = true;
              break;
            default:
              break;
          }
          break;
      }
    }
    if (move == Navigator::Move::kSubmitted) return Error();
    if (leaving && move == Navigator::Move::kStayed) newt().newtBell();
  }
}

}  // namespace ombrix::bootstrap::tui
