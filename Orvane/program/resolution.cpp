/*
 * Picks a window size and size class from the screen size alone: one fixed answer for large
 * screens, a table search for the rest, and the smallest row as the fallback.
 */
#include "resolution.h"

#include <array>

namespace quillmark {

namespace {

struct SizeRow {
    int width;
    int height;
    int sizeClass;
};

// Keep the rows from small to large: the search takes the first fit from the end, the fallback the
// front row.
constexpr std::array<SizeRow, 9> kSizeTable{{
    {800, 600, 8},
    {1024, 600, 9},
    {1024, 768, 11},
    {1152, 864, 12},
    {1280, 720, 12},
    {1280, 768, 12},
    {1280, 800, 12},
    {1280, 1024, 12},
    {1360, 760, 12},
}};

} // namespace

ResolutionChoice chooseResolution(QSize screen, bool* fitted)
{
    ResolutionChoice choice;
    choice.screenWidth = screen.width();
    choice.screenHeight = screen.height();
    if (fitted)
        *fitted = true;
    if (screen.width() >= 1360 && screen.height() >= 760) {
        choice.windowWidth = 1276;
        choice.windowHeight = 695;
        choice.sizeClass = 12;
        return choice;
    }
    // For 1366 x 740 the rows from 1360 x 760 down to 1280 x 768 are too tall, so 1280 x 720 is
    // taken.
    for (auto row = kSizeTable.rbegin(); row != kSizeTable.rend(); ++row) {
        if (row->width <= screen.width() && row->height <= screen.height()) {
            choice.windowWidth = row->width;
            choice.windowHeight = row->height;
            choice.sizeClass = row->sizeClass;
            return choice;
        }
    }
    if (fitted)
        *fitted = false;
    choice.windowWidth = kSizeTable.front().width;
    choice.windowHeight = kSizeTable.front().height;
    choice.sizeClass = kSizeTable.front().sizeClass;
    return choice;
}

} // namespace quillmark
