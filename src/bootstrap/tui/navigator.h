// The behaviour of a running form, whatever draws it: where the focus is,
// the working values of the fields, the checks run when the operator leaves
// a field, page changes and submission.
//
// Working values start from the bound variables and are written back only
// when the form is submitted. Notes never take the focus; a page without any
// other field is still shown, with nothing focused. Not thread-safe: one
// runner drives it on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bootstrap/tui/form.h"

namespace ombrix::bootstrap::tui {

class Navigator {
 public:
  // form must outlive the navigator.
  explicit Navigator(const Form& form);

  enum class Move {
    kStayed,     // the check failed (its error is set) or there is nowhere to go
    kMoved,      // the focus moved, possibly to another page
    kSubmitted,  // every field is valid and the answers are written back
  };

  // Leaving the focused field forward (Tab, Enter, Down): runs its check;
  // when it passes, focuses the next field, the first of the next page after
  // the last, and after the last page submits. Submission checks every field
  // again; the first that fails takes the focus with its error shown.
  Move Next();
  // Leaving backward (Shift-Tab, Up): runs the check the same way, then
  // focuses the previous field, or the last of the previous page.
  Move Back();

  const Form& form() const { return form_; }
  size_t page() const { return page_; }
  // The focused field's index in its page; nullopt on a page of notes only.
  std::optional<size_t> focus() const { return focus_; }

  // The working values, by field index in the current page. Each accessor
  // requires the field to be of the matching kind.
  std::string& text(size_t field) { return slot(field).text; }
  size_t& choice(size_t field) { return slot(field).choice; }
  bool& answer(size_t field) { return slot(field).answer; }
  // The error shown at a field of the current page; empty when none.
  const std::string& error(size_t field) const { return slots_[page_][field].error; }
  // The echo lines of a note of the current page, from the working answers
  // of the fields they name (an echo of a variable no field is bound to
  // shows an empty answer).
  std::vector<std::string> echoes(size_t field) const;

 private:
  struct Slot {
    std::string text;
    size_t choice = 0;
    bool answer = false;
    std::string error;
  };
  Slot& slot(size_t field) { return slots_[page_][field]; }
  // The working answer of the field bound to the variable, as echoed.
  std::string answerOf(const BoundVariable& of) const;
  // Runs the check of one field, records its error, returns whether it passed.
  bool check(size_t page, size_t field);
  bool leave();
  std::optional<size_t> firstFocusable(size_t page) const;
  std::optional<size_t> lastFocusable(size_t page) const;
  void commit() const;

  const Form& form_;
  std::vector<std::vector<Slot>> slots_;
  size_t page_ = 0;
  std::optional<size_t> focus_;
};

}  // namespace ombrix::bootstrap::tui
