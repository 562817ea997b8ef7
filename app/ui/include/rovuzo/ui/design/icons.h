// Symbol names used by the windows, mapped to icons of the Adwaita theme.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuzo::ui {

// Every symbol name with the theme icon that stands for it.
const std::vector<std::pair<std::string_view, std::string_view>> &symbolTable();

// The theme icon for a symbol name, drawn in `color`, or without one in the
// palette's text colour (its disabled text colour when disabled) as the
// palette is when drawn; a null icon for a name not in the table.
QIcon symbolIcon(std::string_view symbol, std::optional<QColor> color = std::nullopt);

// Makes the Adwaita theme the icon theme (call once after the QApplication exists).
void installIconTheme();

} // namespace rovuzo::ui
