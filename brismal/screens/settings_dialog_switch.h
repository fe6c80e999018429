#pragma once

#include <QAbstractButton>

namespace brismal {

// An on/off switch: a rounded track, dark green when on, with a white knob.
class SettingsSwitch : public QAbstractButton {
public:
    explicit SettingsSwitch(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {40, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace brismal
