// How the Starter reports a failure: plain text on standard error, put
// together by one write per piece, beginning with its argument zero.
#pragma once

namespace starter {

// The name messages begin with when the Starter was given no argument zero.
inline constexpr const char* fallback_program_name = "velm-starter";

// Writes the text to standard error with one write; the result is ignored,
// since there is nowhere left to report a failing standard error.
void write_err(const char* text);

// The argument zero that messages begin with; set once by main.
void set_message_name(const char* name);
const char* message_name();

// The system's text for an error number, as the rest of the system words it:
// the texts of the GNU C library for the errors a launch can meet (so the
// Starter says the same whichever C library it is linked with), the C
// library's own for any other.
const char* error_text(int error);

// Writes the pieces, in order, behind the message name and ": ".
void report(const char* first, const char* second = nullptr, const char* third = nullptr,
            const char* fourth = nullptr, const char* fifth = nullptr);

}  // namespace starter
