// Values as a unit file must spell them for systemd to read back exactly the
// value (systemd.syntax(7), systemd.unit(5), systemd.service(5)).
//
// systemd expands "%" specifiers in nearly every setting, joins a line that
// ends in a backslash to the next, strips white space around a value, and
// in ExecStart= and Environment= splits words at white space, removes quotes
// and reads C-style backslash escapes; ExecStart= also expands "$" variables
// in the arguments. An ordinary value needs none of this and is written as it
// is.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::systemd {

// value with every "%" doubled, which specifier expansion reads as one "%".
std::string EscapeSpecifiers(std::string_view value);

// The program of an ExecStart= line: specifiers escaped, in double quotes
// when it holds white space. systemd takes the program's "$" literally and
// refuses a program name holding a backslash or a quote (see
// ProgramIsExpressible).
std::string ExecProgram(std::string_view path);
bool ProgramIsExpressible(std::string_view path);

// One argument of an ExecStart= line: specifiers escaped, "$" doubled (no
// variable expansion), and in double quotes with backslashes and double
// quotes escaped when it is empty or holds white space, a quote or a
// backslash.
std::string ExecArgument(std::string_view arg);

// One assignment of an Environment= line: specifiers escaped, and quoted like
// ExecArgument when it holds white space, a quote or a backslash. "$" is not
// expanded there.
std::string EnvironmentAssignment(std::string_view assignment);

// Whether a value that is written to the end of its line as it is (User=,
// Description=, EnvironmentFile=) reads back the same once its specifiers
// are escaped: no white space at either end, which systemd strips, and no
// backslash at the end, which joins the next line to it.
bool LineValueIsExpressible(std::string_view value);

}  // namespace ombrix::systemd
