#pragma once

#include <QWidget>

#include <string>
#include <vector>

namespace brismal {

// The modules of a QR code, row by row, true for dark.
struct QrMatrix {
    int width = 0;
    std::vector<bool> modules;

    bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * width + x)]; }
};

// The QR code of `data` in byte mode, error-correction level L, the smallest version that holds
// it. Throws std::runtime_error when the data does not fit any version.
QrMatrix encodeQr(const std::string& data);

// The pairing code as a QR code: 232 logical pixels square with a white margin of 10, each
// module a whole number of device pixels so that no module is blurred or uneven, centred.
class PairingQrCode : public QWidget {
public:
    static constexpr int side = 232;
    static constexpr int margin = 10;

    explicit PairingQrCode(QWidget* parent = nullptr);

    void setData(const std::string& data);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_data;
    QrMatrix m_matrix;
};

} // namespace brismal
