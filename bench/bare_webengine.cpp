// The yardstick of the start-up benchmark: a bare web engine window showing a local page, with
// nothing of the program around it. Prints one line when the page has loaded.
#include <QApplication>
#include <QFile>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: bare_webengine PAGE.html\n", stderr);
        return 2;
    }
    QWebEngineView view;
    view.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    view.resize(520, 188);
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        std::printf("window splash %s\n", ok ? "loaded" : "failed");
        std::fflush(stdout);
    });
    view.setUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
    view.show();
    return app.exec();
}
