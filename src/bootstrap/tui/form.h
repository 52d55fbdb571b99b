// A terminal form as plain data: titled pages of fields shown one page at a
// time, each field bound to a variable of the caller.
//
// The wizard builds a Form and hands it to a FormRunner: the newt adapter on
// a real terminal (newt_form.h), a scripted operator in tests
// (scripted_form.h). Both share the behaviour of Navigator (navigator.h), so
// what the tests exercise is what the operator gets.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace ombrix::bootstrap::tui {

// A field's check, run when the operator leaves the field; an error keeps the
// focus there with the error shown and keeps the form from being submitted.
using TextValidator = std::function<Error(const std::string&)>;
using ConfirmValidator = std::function<Error(bool)>;

// One line of a note that shows the working answer of another field, so a
// last page can show what is about to be applied. The line is label followed
// by the answer: an input's text, a choice's value, "yes" or "no".
// A variable a field is bound to.
using BoundVariable = std::variant<const std::string*, const bool*>;

struct Echo {
  std::string label;
  BoundVariable of;
  std::function<std::string(const std::string&)> show;  // how the answer is shown; empty: as it is
};

// Read-only text; the cursor passes over it. Echo lines follow the
// description, one row each (cut to the width).
struct Note {
  std::string title;
  std::string description;  // may hold line feeds
  std::vector<Echo> echoes = {};
};

struct Option {
  std::string label;
  std::string value;
};

// One value out of a list. Starts on the option whose value equals *value
// (the first option when none does).
struct Select {
  std::string title;
  std::string description;
  std::vector<Option> options;
  std::string* value = nullptr;
};

// A one-line text input starting from *value. The placeholder is a hint shown
// while the field is empty; it is never the answer. Masked input is drawn as
// mask characters only.
struct Input {
  std::string title;
  std::string description;
  std::string placeholder;
  TextValidator validate;  // may be empty
  bool masked = false;
  std::string* value = nullptr;
};

// A yes/no question with its own labels for the two answers.
struct Confirm {
  std::string title;
  std::string description;
  std::string affirmative = "Yes";
  std::string negative = "No";
  ConfirmValidator validate;  // may be empty
  bool* value = nullptr;
};

using Field = std::variant<Note, Select, Input, Confirm>;

struct Page {
  std::string title;
  std::vector<Field> fields;
};

struct Form {
  std::vector<Page> pages;
};

// "user aborted": the operator left the form with the abort key.
const Error& ErrAborted();

// Shows a form and collects the answers.
class FormRunner {
 public:
  virtual ~FormRunner() = default;
  // Runs form on the calling thread until the operator submits it (every
  // field valid; the answers are then written to the bound variables and
  // success is returned), aborts it (ErrAborted), ctx ends (ctx.Err()) or the
  // terminal fails (an error saying so). On failure the bound variables keep
  // the values they had.
  virtual Error Run(const Context& ctx, const Form& form) = 0;
};

}  // namespace ombrix::bootstrap::tui
