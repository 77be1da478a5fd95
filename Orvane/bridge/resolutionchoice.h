#pragma once
// The window geometry chosen at start-up from the primary screen's size; the
// program entry picks it and the QML bridge hands it to the scene's startup.

namespace quillmark {

struct ResolutionChoice {
    int screenWidth = 0;
    int screenHeight = 0;
    int windowWidth = 0;
    int windowHeight = 0;
    int sizeClass = 0;
};

} // namespace quillmark
