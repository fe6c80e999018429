#pragma once

#include <QTimer>
#include <QWidget>

namespace brismal {

// A small spinning arc that says "working" while it is shown.
class BusySpinner : public QWidget {
public:
    explicit BusySpinner(int diameter, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {m_diameter, m_diameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int m_diameter;
    int m_angle = 0;
    QTimer m_turn;
};

} // namespace brismal
