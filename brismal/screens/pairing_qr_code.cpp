/*
 * Encodes a string with libqrencode and paints the result. setData() encodes once for each new
 * string and keeps the matrix, and paintEvent() draws from that matrix at the screen's current
 * pixel ratio.
 */
#include "brismal/screens/pairing_qr_code.h"

#include <QPainter>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace brismal {

QrMatrix encodeQr(const std::string& data) {
    // The library's result is freed on every way out, including the throw.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(data.size()),
                          reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_L),
        &QRcode_free);
    if (!code)
        throw std::runtime_error("the pairing code does not fit a QR code");
    QrMatrix matrix;
    matrix.width = code->width;
    matrix.modules.reserve(static_cast<std::size_t>(code->width * code->width));
    // The lowest bit of each byte is the module's colour; the other bits describe its role and are
    // dropped.
    for (int index = 0; index < code->width * code->width; ++index)
        matrix.modules.push_back((code->data[index] & 1) != 0);
    return matrix;
}

PairingQrCode::PairingQrCode(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("pairingQrCode"));
    setFixedSize(side, side);
}

void PairingQrCode::setData(const std::string& data) {
    if (data == m_data)
        return;
    m_data = data;
    m_matrix = encodeQr(data);
    update();
}

void PairingQrCode::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (m_matrix.width == 0)
        return;
    // Drawn in device pixels.
    const qreal ratio = devicePixelRatioF();
    painter.scale(1 / ratio, 1 / ratio);
    const int sideInPixels = static_cast<int>(std::floor(side * ratio));
    const int available = static_cast<int>(std::floor((side - 2 * margin) * ratio));
    // Rounding down keeps modules whole. At ratio 1.25 with 29 modules, 265 pixels are available,
    // so a module is 9 and the origin (290 - 261) / 2 = 14.
    const int module = std::max(1, available / m_matrix.width);
    const int origin = (sideInPixels - module * m_matrix.width) / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < m_matrix.width; ++y) {
        for (int x = 0; x < m_matrix.width; ++x) {
            if (m_matrix.dark(x, y))
                painter.drawRect(origin + x * module, origin + y * module, module, module);
        }
    }
}

} // namespace brismal
