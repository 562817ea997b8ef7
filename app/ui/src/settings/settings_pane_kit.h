// Small pieces every settings pane builds from: the caption line, a wrapped
// text line, emptying a layout, the scrolled column of cards and the line a
// Reveal button leaves when no file manager answered.
#pragma once

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <rovuzo/ui/settings/settings_window.h>
#include <rovuzo/ui/shell/file_manager.h>

namespace rovuzo::ui {

// A caption: wrapped, a smaller font, in the secondary colour.
inline QLabel *caption(const QString &text = {})
{
	auto *l = new QLabel(text);
	l->setWordWrap(true);
	l->setForegroundRole(QPalette::PlaceholderText);
	QFont f = l->font();
	f.setPointSizeF(f.pointSizeF() * 0.85);
	l->setFont(f);
	return l;
}

// Body text that wraps.
inline QLabel *wrapped(const QString &text)
{
	auto *l = new QLabel(text);
	l->setWordWrap(true);
	return l;
}

// Empties a layout; its widgets go once the event that got us here is done.
inline void clearLayout(QLayout *layout)
{
	while (QLayoutItem *item = layout->takeAt(0)) {
		if (QWidget *w = item->widget()) {
			w->hide();
			w->setParent(nullptr);
			w->deleteLater();
		} else if (QLayout *inner = item->layout()) {
			clearLayout(inner);
		}
		delete item;
	}
}

// The page of a pane whose cards scroll, so none is squeezed when the window
// is short: `pane`'s layout (for a footer below the scroll view) and the
// card column inside the scroll view, cards `spacing` points apart.
struct CardColumn {
	QVBoxLayout *outer;
	QVBoxLayout *column;
};
inline CardColumn scrolledCardColumn(QWidget *pane, int spacing = 16)
{
	auto *outer = new QVBoxLayout(pane);
	outer->setContentsMargins(0, 0, 0, 0);
	auto *scroll = new QScrollArea;
	scroll->setObjectName(QStringLiteral("paneScroll"));
	scroll->setWidgetResizable(true);
	scroll->setFrameShape(QFrame::NoFrame);
	auto *content = new QWidget;
	auto *col = new QVBoxLayout(content);
	col->setContentsMargins(0, 0, 8, 0);
	col->setSpacing(spacing);
	scroll->setWidget(content);
	outer->addWidget(scroll, 1);
	return {outer, col};
}

// Reveals `path` through settingsPlaces(); `notice` (a caption hidden
// until then) says so when no file manager answered.
inline void revealWithNotice(const QString &path, bool folder, QLabel *notice)
{
	notice->hide();
	settingsPlaces().reveal(path, folder, notice, [notice, path, folder](bool shown) {
		notice->setText(shown ? QString() : noFileManagerText(path, folder));
		notice->setVisible(!shown);
	});
}
inline QLabel *revealNotice(const QString &objectName)
{
	auto *l = caption();
	l->setObjectName(objectName);
	l->setTextFormat(Qt::PlainText);
	l->hide();
	return l;
}

} // namespace rovuzo::ui
