// The X11 toolkit options that the Starter passes to the runtime first when
// its configuration asks for it.
#ifndef VELM_STARTER_X11_OPTIONS_H
#define VELM_STARTER_X11_OPTIONS_H

namespace starter {

struct x11_option {
    const char* text;
    int following;  // how many arguments follow the option
};

// 19 rows, ended by a row with a null text.
extern const x11_option x11_option_table[];

// The number of arguments that follow the option, or -1 when the argument is
// not an option of the table. Whole, case-sensitive match.
int x11_following_count(const char* arg);

struct x11_scan {
    int end;      // index of the first argument behind the leading run of options
    int missing;  // index of an option that lacks its arguments, or 0
};

// Takes the leading run of table options from argv[1] on, each with its
// following arguments whatever they look like; stops at the first argument
// that is not a table option.
x11_scan scan_x11_options(int argc, char* const* argv);

}  // namespace starter

#endif
