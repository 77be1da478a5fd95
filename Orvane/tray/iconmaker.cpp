// Draws the tray program's icon and writes it as an ICO file: a receipt on a
// teal tile with an amber alert mark. Run at build time: tray_icon_maker <file>.
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 64.0, size / 64.0);

    // The tile.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1f, 0x6f, 0x78));
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // The receipt, its lower edge torn.
    QPainterPath receipt;
    receipt.moveTo(16, 10);
    receipt.lineTo(42, 10);
    receipt.lineTo(42, 50);
    for (int i = 0; i < 4; ++i) {
        receipt.lineTo(42 - 3.25 - 6.5 * i, 54);
        receipt.lineTo(42 - 6.5 * (i + 1), 50);
    }
    receipt.closeSubpath();
    painter.setBrush(QColor(0xf4, 0xf1, 0xea));
    painter.drawPath(receipt);

    // Its printed lines.
    painter.setPen(QPen(QColor(0x7a, 0x8a, 0x8c), 2.5, Qt::SolidLine, Qt::RoundCap));
    for (int y = 18; y <= 42; y += 8)
        painter.drawLine(QPointF(21, y), QPointF(y == 42 ? 30 : 37, y));

    // The alert mark.
    painter.setPen(QPen(QColor(0x1f, 0x6f, 0x78), 3));
    painter.setBrush(QColor(0xf2, 0xa5, 0x1a));
    painter.drawEllipse(QPointF(46, 46), 11, 11);
    painter.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(46, 40), QPointF(46, 47));
    painter.drawPoint(QPointF(46, 52.5));
    painter.end();
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray_icon_maker <file.ico>\n");
        return 2;
    }
    QImageWriter writer(QString::fromLocal8Bit(argv[1]), QByteArrayLiteral("ico"));
    if (!writer.write(drawIcon(64))) {
        std::fprintf(stderr, "tray_icon_maker: %s\n", qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
