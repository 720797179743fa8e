#include "starter/x11_options.h"

#include <cstring>

namespace starter {

const x11_option x11_option_table[] = {
    {"-display", 1},
    {"-geometry", 1},
    {"-bg", 1},
    {"-background", 1},
    {"-fg", 1},
    {"-foreground", 1},
    {"-fn", 1},
    {"-font", 1},
    {"-iconic", 0},
    {"-name", 1},
    {"-rv", 0},
    {"-reverse", 0},
    {"+rv", 0},
    {"-selectionTimeout", 1},
    {"-synchronous", 0},
    {"-title", 1},
    {"-xnllanguage", 1},
    {"-xrm", 1},
    {"-singleInstance", 0},
    {nullptr, 0},
};

int x11_following_count(const char* arg)
{
    for (const x11_option* row = x11_option_table; row->text != nullptr; ++row) {
        if (std::strcmp(row->text, arg) == 0) {
            return row->following;
        }
    }
    return -1;
}

x11_scan scan_x11_options(int argc, char* const* argv)
{
    int g = 1;
    while (g < argc) {
        int following = x11_following_count(argv[g]);
        if (following < 0) {
            break;
        }
        if (g + following + 1 > argc) {
            return x11_scan{g, g};
        }
        g += following + 1;
    }
    return x11_scan{g, 0};
}

}  // namespace starter
