// The controls the settings panes share: the arrows-only stepper, integer
// fields, card forms, the save footer and its Return key, path labels.
#pragma once

#include "settings/settings_pane_kit.h"

#include <rovuzo/ui/settings/settings_window.h>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QValidator>

#include <rovuzo/core/config/single_line.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>

namespace rovuzo::ui {

// Keeps a field on one line, as config.ini takes it: a pasted line break
// becomes `joiner`.
class OneLineValidator final : public QValidator {
public:
	OneLineValidator(QString joiner, QObject *parent) : QValidator(parent), joiner_(std::move(joiner)) {}
	State validate(QString &input, int &pos) const override
	{
		const bool breaks = std::any_of(input.begin(), input.end(), [](QChar c) {
			const char16_t u = c.unicode();
			return u == '\n' || u == '\r' || u == '\v' || u == '\f' || u == 0x85 || u == 0x2028 ||
			       u == 0x2029;
		});
		if (!breaks)
			return Acceptable;
		const QString one = QString::fromStdString(singleLineValue(input.toStdString(), joiner_.toStdString()));
		if (one != input) {
			pos = std::min<int>(pos, int(one.size()));
			input = one;
		}
		return Acceptable;
	}

private:
	QString joiner_;
};
inline void keepOnOneLine(QLineEdit *field, const QString &joiner = QStringLiteral(" "))
{
	field->setValidator(new OneLineValidator(joiner, field));
}

// A narrow spin box that shows only its arrows, beside a field or label that
// shows the value. Its own text field is hidden (the box keeps the keyboard
// focus and the arrow keys), since no digit fits the box whole at any scale.
class Stepper final : public QSpinBox {
public:
	Stepper(const QString &objectName, int min, int max, int step, const QString &accessibleName)
	{
		setObjectName(objectName);
		setRange(min, max);
		setSingleStep(step);
		setButtonSymbols(QAbstractSpinBox::UpDownArrows);
		setFixedWidth(24);
		setAccessibleName(accessibleName);
		lineEdit()->hide();
		setFocusProxy(nullptr);
		setFocusPolicy(Qt::StrongFocus);
	}
};

// The locale's integer format without digit grouping: ports, seconds and
// counts read as typed ("41100", not "41,100").
inline QLocale integerLocale()
{
	QLocale locale;
	locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
	return locale;
}

// An integer field: text in the locale's integer format, ungrouped. Text that
// does not parse changes nothing and `reshow` puts the stored value back.
inline QLineEdit *integerField(
	const QString &objectName, int width, std::function<void(std::int64_t)> write, std::function<void()> reshow)
{
	auto *field = new QLineEdit;
	field->setObjectName(objectName);
	if (width > 0)
		field->setFixedWidth(width);
	QObject::connect(field, &QLineEdit::editingFinished, field,
		[field, write = std::move(write), reshow = std::move(reshow)] {
			bool ok = false;
			const qlonglong v = QLocale().toLongLong(field->text().trimmed(), &ok);
			if (ok)
				write(v);
			reshow();
		});
	return field;
}

inline void setIntegerText(QLineEdit *field, std::int64_t value)
{
	const QString text = integerLocale().toString(qlonglong(value));
	if (field->text() != text)
		field->setText(text);
}

// A label-and-field form at the end of the card's body.
inline QFormLayout *cardForm(SettingsCard *card, QFormLayout::FieldGrowthPolicy growth)
{
	auto *f = new QFormLayout;
	f->setFieldGrowthPolicy(growth);
	card->body()->addLayout(f);
	return f;
}

inline QHBoxLayout *footerWithButton(QPushButton *button)
{
	auto *row = new QHBoxLayout;
	row->addStretch(1);
	row->addWidget(button);
	return row;
}

// Return (and Enter) press the pane's save button while the pane is shown.
// The shortcut takes the key from the field being edited, so the button
// takes the focus first, as a click does: the field's edit ends and its
// value is written before the save.
inline void makeDefaultAction(QWidget *pane, QPushButton *button)
{
	button->setDefault(true);
	for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
		auto *s = new QShortcut(QKeySequence(key), pane);
		s->setContext(Qt::WidgetWithChildrenShortcut);
		QObject::connect(s, &QShortcut::activated, button, [button] {
			button->setFocus(Qt::ShortcutFocusReason);
			button->click();
		});
	}
}

// A path shown in small monospaced secondary text that can be selected.
inline QLabel *pathLabel(const QString &objectName)
{
	auto *l = caption({});
	l->setObjectName(objectName);
	QFont f = l->font();
	f.setFamilies({QStringLiteral("monospace")});
	f.setStyleHint(QFont::Monospace);
	l->setFont(f);
	l->setTextInteractionFlags(Qt::TextSelectableByMouse);
	return l;
}

} // namespace rovuzo::ui
