// The on-screen telephone keypad: a grid of keys in the largest of its sizes
// that fits the offered width. It hands each key press to its owner and
// sends nothing itself. In dial mode the "0" key also gives "+" by a long
// press, its context menu or the accessibility action "Insert plus".
#pragma once

#include <rovuzo/app/calls/dialer_rules.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPoint>
#include <QStringList>
#include <QWidget>

#include <vector>

class QGridLayout;
class QTimer;

namespace rovuzo::ui {

class PadKey final : public QAbstractButton {
	Q_OBJECT
public:
	PadKey(const QString &key, QWidget *parent = nullptr);
	const QString &key() const { return key_; }
	void setMode(KeypadMode mode);
	KeypadMode mode() const { return mode_; }
	// "+" only in dial mode on the "0" key.
	bool offersPlus() const { return mode_ == KeypadMode::dial && key_ == QLatin1String("0"); }
	void setKeySize(int width, int height);
	QSize sizeHint() const override { return size_; }
	// The accessibility action "Insert plus".
	void insertPlus();

signals:
	void tapped(const QString &text);

protected:
	void paintEvent(QPaintEvent *) override;
	void mousePressEvent(QMouseEvent *) override;
	void mouseMoveEvent(QMouseEvent *) override;
	void contextMenuEvent(QContextMenuEvent *) override;

private:
	void longPressed();

	QString key_;
	KeypadMode mode_ = KeypadMode::dial;
	QSize size_{96, 72};
	QTimer *longPress_;
	QPoint pressAt_;
	// A long press gave "+": the click that ends it delivers nothing.
	bool suppressPrimaryTap_ = false;
};

class DTMFPad final : public QWidget {
	Q_OBJECT
public:
	// `rows` of key labels, top to bottom; a row must not repeat a label.
	explicit DTMFPad(const std::vector<QStringList> &rows, QWidget *parent = nullptr);
	void setMode(KeypadMode mode);
	KeypadMode mode() const { return mode_; }
	// The size in use, chosen from the width.
	PadSize padSize() const { return size_; }
	PadKey *key(const QString &label) const;
	QSize sizeHint() const override;
	QSize minimumSizeHint() const override;
	bool hasHeightForWidth() const override { return true; }
	int heightForWidth(int width) const override;

signals:
	void tapped(const QString &text);

protected:
	void resizeEvent(QResizeEvent *) override;

private:
	void applySize(const PadSize &size);

	std::vector<std::vector<PadKey *>> keys_;
	QGridLayout *grid_;
	int columns_ = 0;
	PadSize size_;
	KeypadMode mode_ = KeypadMode::dial;
};

// Makes Qt's accessibility layer give the pad's keys their labels, hint and
// "Insert plus" action (once).
void installPadAccessibility();

} // namespace rovuzo::ui
