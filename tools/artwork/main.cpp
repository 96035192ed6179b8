// Draws the window's icon and images at their fixed pixel sizes. The files it
// writes are committed, so a build never needs this program.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <cstdio>

namespace {

// Shared tones: frameBlue outlines boxes and bars, groundBlue fills the icon, cyan marks ticks,
// arrows and traces.
const QColor frameBlue(0, 134, 227);
const QColor groundBlue(0, 78, 157);
const QColor cyan(0, 222, 255);

QImage canvas(int w, int h)
{
    // A new QImage holds uninitialised pixels, so it is cleared to transparent; anything not
    // painted stays see-through in the PNG.
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

QImage background()
{
    // Fixed size: the files are drawn once at their final pixel sizes and never scaled here.
    QImage image = canvas(1366, 668);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, 0, image.height());
    ground.setColorAt(0, QColor(4, 22, 58));
    ground.setColorAt(1, QColor(2, 42, 96));
    p.fillRect(image.rect(), ground);

    // A faint circuit grid gives the backdrop its technical feel.
    p.setPen(QPen(QColor(0, 134, 227, 40), 1));
    // A line every 40 pixels: 35 vertical lines from 0 to 1360 and 17 horizontal ones from 0 to
    // 640.
    for (int x = 0; x < image.width(); x += 40)
        p.drawLine(x, 0, x, image.height());
    for (int y = 0; y < image.height(); y += 40)
        p.drawLine(0, y, image.width(), y);

    // A fixed seed yields the same traces on every run, so redrawing leaves the committed image
    // unchanged.
    QRandomGenerator rng(7720);
    p.setPen(QPen(QColor(0, 222, 255, 90), 2));
    for (int i = 0; i < 60; ++i) {
        // Starts fall on grid crossings: x up to 33 × 40 = 1320, y up to 16 × 40 = 640.
        int x = rng.bounded(34) * 40, y = rng.bounded(17) * 40;
        QPainterPath trace(QPointF(x, y));
        for (int s = 0; s < 3; ++s) {
            (s % 2 ? y : x) += (rng.bounded(2) ? 40 : -40) * (1 + rng.bounded(3));
            trace.lineTo(x, y);
        }
        p.drawPath(trace);
        // A dot marks where the trace ends; the brush is cleared afterwards so the next path is
        // only stroked, not filled.
        p.setBrush(QColor(0, 222, 255, 140));
        p.drawEllipse(QPointF(x, y), 3, 3);
        p.setBrush(Qt::NoBrush);
    }

    // Centred at 75% across and 30% down, about (1024,200), fading from alpha 70 to nothing over
    // 500 pixels.
    QRadialGradient glow(image.width() * 0.75, image.height() * 0.3, 500);
    glow.setColorAt(0, QColor(0, 134, 227, 70));
    glow.setColorAt(1, QColor(0, 134, 227, 0));
    p.fillRect(image.rect(), glow);
    return image;
}

QImage button(int w, int h, const QColor &top, const QColor &bottom, const QColor &edge)
{
    QImage image = canvas(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setBrush(g);
    p.setPen(QPen(edge, 1.5));
    // Inset by one pixel so the 1.5 pixel outline, half of which lies outside the rectangle, stays
    // within the image: 1 − 0.75 leaves 0.25 pixels spare.
    p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), 5, 5);
    return image;
}

QImage arrow()
{
    QImage image = canvas(24, 14);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(cyan);
    // A downward-pointing triangle for the drop-down button.
    p.drawPolygon(QPolygonF({QPointF(4, 3), QPointF(20, 3), QPointF(12, 12)}));
    return image;
}

QImage tickBox(bool ticked)
{
    QImage image = canvas(18, 18);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(frameBlue, 1.5));
    // The box is filled with groundBlue at half opacity, so the background shows through.
    p.setBrush(QColor(0, 78, 157, 128));
    p.drawRoundedRect(QRectF(1, 1, 16, 16), 2, 2);
    if (ticked) {
        p.setPen(QPen(cyan, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The tick is drawn over the box only when ticked; the unticked image is the bare box.
        p.drawPolyline(QPolygonF({QPointF(4, 9), QPointF(8, 13), QPointF(14, 5)}));
    }
    return image;
}

QImage outcome(bool success)
{
    QImage image = canvas(121, 120);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor tone = success ? QColor(40, 200, 120) : QColor(230, 70, 60);
    p.setPen(QPen(tone, 6));
    // The same tone at alpha 40 tints the disc's inside.
    p.setBrush(QColor(tone.red(), tone.green(), tone.blue(), 40));
    // With a 6 pixel pen the circle reaches from 3 to 118 across, inside the 121 pixel width.
    p.drawEllipse(QRectF(6, 6, 109, 108));
    p.setPen(QPen(tone, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (success) {
        p.drawPolyline(QPolygonF({QPointF(34, 62), QPointF(54, 82), QPointF(88, 42)}));
    } else {
        p.drawLine(QPointF(40, 40), QPointF(81, 80));
        p.drawLine(QPointF(81, 40), QPointF(40, 80));
    }
    return image;
}

QImage stateBar(bool finished)
{
    QImage image = canvas(120, 45);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The finished bar is blue; the unfinished one uses greys and lower opacity.
    p.setPen(QPen(finished ? frameBlue : QColor(130, 130, 130), 2));
    p.setBrush(finished ? QColor(0, 134, 227, 160) : QColor(90, 90, 90, 120));
    p.drawRoundedRect(QRectF(2, 6, 116, 33), 16, 16);
    return image;
}

QImage circle(bool lit)
{
    QImage image = canvas(60, 60);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient g(30, 30, 28);
    // Lit circles shade from cyan at the centre to frameBlue at the rim; unlit ones use two greys.
    g.setColorAt(0, lit ? cyan : QColor(200, 200, 200));
    g.setColorAt(1, lit ? frameBlue : QColor(110, 110, 110));
    p.setBrush(g);
    p.setPen(QPen(lit ? QColor(255, 255, 255, 200) : QColor(160, 160, 160), 2));
    p.drawEllipse(QRectF(3, 3, 54, 54));
    return image;
}

QImage hint()
{
    QImage image = canvas(34, 34);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 180, 0));
    p.drawEllipse(QRectF(1, 1, 32, 32));
    p.setBrush(Qt::white);
    // A white bar above a white dot on an orange disc.
    p.drawRoundedRect(QRectF(15, 7, 4, 14), 2, 2);
    p.drawEllipse(QRectF(14.5, 23, 5, 5));
    return image;
}

QImage line(bool lit)
{
    QImage image = canvas(120, 60);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Lit lines are solid cyan; unlit ones dashed grey.
    p.setPen(QPen(lit ? cyan : QColor(150, 150, 150), 4, lit ? Qt::SolidLine : Qt::DashLine,
                  Qt::RoundCap));
    p.drawLine(QPointF(4, 30), QPointF(116, 30));
    return image;
}

QImage icon()
{
    QImage image = canvas(48, 48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(cyan, 2));
    p.setBrush(groundBlue);
    p.drawRoundedRect(QRectF(3, 7, 42, 36), 5, 5);
    p.setPen(QPen(cyan, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The shaft and the head together draw an upward arrow inside the rounded box.
    p.drawLine(QPointF(24, 36), QPointF(24, 15));
    p.drawPolyline(QPolygonF({QPointF(15, 23), QPointF(24, 14), QPointF(33, 23)}));
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // Exit code 2 marks wrong usage; 1 marks a file that could not be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw-artwork RES_DIR\n");
        return 2;
    }
    // The directory is not created here; if it does not exist, the first save fails.
    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QList<QPair<QString, QImage>> images = {
        {QStringLiteral("背景.png"), background()},
        {QStringLiteral("按钮_灰色.png"),
         button(79, 46, QColor(236, 236, 236), QColor(190, 190, 190), QColor(150, 150, 150))},
        {QStringLiteral("按钮_蓝色.png"),
         button(79, 46, QColor(40, 170, 250), QColor(0, 100, 200), QColor(0, 222, 255))},
        {QStringLiteral("按钮_禁用.png"),
         button(82, 48, QColor(150, 150, 150), QColor(120, 120, 120), QColor(100, 100, 100))},
        {QStringLiteral("下拉.png"), arrow()},
        {QStringLiteral("勾选_未选中.png"), tickBox(false)},
        {QStringLiteral("勾选_选中.png"), tickBox(true)},
        {QStringLiteral("升级_成功.png"), outcome(true)},
        {QStringLiteral("升级_失败.png"), outcome(false)},
        {QStringLiteral("升级状态_完成.png"), stateBar(true)},
        {QStringLiteral("升级状态_未完成.png"), stateBar(false)},
        {QStringLiteral("圆.png"), circle(true)},
        {QStringLiteral("圆灰.png"), circle(false)},
        {QStringLiteral("提示.png"), hint()},
        {QStringLiteral("线.png"), line(true)},
        {QStringLiteral("线灰.png"), line(false)},
    };
    for (const auto &entry : images) {
        // Stops at the first failure; files written before it stay on disk.
        if (!entry.second.save(out.filePath(entry.first), "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(entry.first));
            return 1;
        }
    }
    // QImageWriter rather than QImage::save, so a failure can be reported with its reason.
    QImageWriter ico(out.filePath(QStringLiteral("tarnwick.ico")), "ico");
    if (!ico.write(icon())) {
        std::fprintf(stderr, "cannot write tarnwick.ico: %s\n", qPrintable(ico.errorString()));
        return 1;
    }
    return 0;
}
