#include "bootstrap/tui/navigator.h"

#include <type_traits>
#include <variant>

namespace ombrix::bootstrap::tui {

namespace {

bool focusable(const Field& f) { return !std::holds_alternative<Note>(f); }

}  // namespace

Navigator::Navigator(const Form& form) : form_(form) {
  slots_.resize(form.pages.size());
  for (size_t p = 0; p < form.pages.size(); ++p) {
    const auto& fields = form.pages[p].fields;
    slots_[p].resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      Slot& s = slots_[p][i];
      std::visit(
          [&s](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, Input>) {
              if (f.value != nullptr) s.text = *f.value;
            } else if constexpr (std::is_same_v<T, Confirm>) {
              if (f.value != nullptr) s.answer = *f.value;
            } else if constexpr (std::is_same_v<T, Select>) {
              for (size_t o = 0; f.value != nullptr && o < f.options.size(); ++o) {
                if (f.options[o].value == *f.value) {
                  s.choice = o;
                  break;
                }
              }
            }
          },
          fields[i]);
    }
  }
  if (!form.pages.empty()) focus_ = firstFocusable(0);
}

std::optional<size_t> Navigator::firstFocusable(size_t page) const {
  const auto& fields = form_.pages[page].fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (focusable(fields[i])) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Navigator::lastFocusable(size_t page) const {
  const auto& fields = form_.pages[page].fields;
  for (size_t i = fields.size(); i-- > 0;) {
    if (focusable(fields[i])) return i;
  }
  return std::nullopt;
}

bool Navigator::check(size_t page, size_t field) {
  Slot& s = slots_[page][field];
  Error err;
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Input>) {
          if (f.validate) err = f.validate(s.text);
        } else if constexpr (std::is_same_v<T, Confirm>) {
          if (f.validate) err = f.validate(s.answer);
        }
      },
      form_.pages[page].fields[field]);
  s.error = err.message();
  return err.ok();
}

bool Navigator::leave() { return !focus_ || check(page_, *focus_); }

Navigator::Move Navigator::Next() {
  if (form_.pages.empty()) return Move::kSubmitted;
  if (!leave()) return Move::kStayed;
  const auto& fields = form_.pages[page_].fields;
  for (size_t i = focus_ ? *focus_ + 1 : fields.size(); i < fields.size(); ++i) {
    if (focusable(fields[i])) {
      focus_ = i;
      return Move::kMoved;
    }
  }
  if (page_ + 1 < form_.pages.size()) {
    ++page_;
    focus_ = firstFocusable(page_);
    return Move::kMoved;
  }
  // Past the last field: submit, unless some field (perhaps never visited)
  // fails its check.
  for (size_t p = 0; p < form_.pages.size(); ++p) {
    for (size_t i = 0; i < form_.pages[p].fields.size(); ++i) {
      if (!check(p, i)) {
        page_ = p;
        focus_ = i;
        return Move::kStayed;
      }
    }
  }
  commit();
  return Move::kSubmitted;
}

Navigator::Move Navigator::Back() {
  if (form_.pages.empty()) return Move::kStayed;
  if (!leave()) return Move::kStayed;
  const auto& fields = form_.pages[page_].fields;
  for (size_t i = focus_ ? *focus_ : 0; i-- > 0;) {
    if (focusable(fields[i])) {
      focus_ = i;
      return Move::kMoved;
    }
  }
  if (page_ == 0) return Move::kStayed;
  --page_;
  focus_ = lastFocusable(page_);
  return Move::kMoved;
}

std::string Navigator::answerOf(const BoundVariable& of) const {
  for (size_t p = 0; p < form_.pages.size(); ++p) {
    for (size_t i = 0; i < form_.pages[p].fields.size(); ++i) {
      const Slot& s = slots_[p][i];
      std::optional<std::string> answer;
      std::visit(
          [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, Input>) {
              if (f.value != nullptr && of == BoundVariable(f.value)) answer = s.text;
            } else if constexpr (std::is_same_v<T, Select>) {
              if (f.value != nullptr && of == BoundVariable(f.value) && s.choice < f.options.size()) {
                answer = f.options[s.choice].value;
              }
            } else if constexpr (std::is_same_v<T, Confirm>) {
              if (f.value != nullptr && of == BoundVariable(f.value)) answer = s.answer ? "yes" : "no";
            }
          },
          form_.pages[p].fields[i]);
      if (answer) return *answer;
    }
  }
  return "";
}

std::vector<std::string> Navigator::echoes(size_t field) const {
  std::vector<std::string> lines;
  const auto* note = std::get_if<Note>(&form_.pages[page_].fields[field]);
  if (note == nullptr) return lines;
  for (const Echo& e : note->echoes) {
    const std::string answer = answerOf(e.of);
    lines.push_back(e.label + (e.show ? e.show(answer) : answer));
  }
  return lines;
}

void Navigator::commit() const {
  for (size_t p = 0; p < form_.pages.size(); ++p) {
    for (size_t i = 0; i < form_.pages[p].fields.size(); ++i) {
      const Slot& s = slots_[p][i];
      std::visit(
          [&s](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, Input>) {
              if (f.value != nullptr) *f.value = s.text;
            } else if constexpr (std::is_same_v<T, Confirm>) {
              if (f.value != nullptr) *f.value = s.answer;
            } else if constexpr (std::is_same_v<T, Select>) {
              if (f.value != nullptr && s.choice < f.options.size()) *f.value = f.options[s.choice].value;
            }
          },
          form_.pages[p].fields[i]);
    }
  }
}

}  // namespace ombrix::bootstrap::tui
