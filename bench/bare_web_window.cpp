// The bare window the program's memory and start are measured against: a
// QWebEngineView in a window of the main window's size, on a named profile
// that keeps its storage in a data folder (as the program's does), showing
// one URL. Nothing else: no channel, no script, no other window.
// Usage: bare_web_window URL DATA_DIR

#include <QApplication>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL DATA_DIR\n", argv[0]);
    return 2;
  }
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  const QString data = QString::fromLocal8Bit(argv[2]);
  auto* profile = new QWebEngineProfile(QStringLiteral("webview"));
  profile->setPersistentStoragePath(data + QStringLiteral("/webview"));
  profile->setCachePath(data + QStringLiteral("/webview-cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  int code = 0;
  {
    QWebEngineView view;
    auto* page = new QWebEnginePage(profile, &view);
    view.setPage(page);
    view.setWindowTitle(QStringLiteral("bare"));
    view.resize(1280, 820);
    view.show();
    page->load(QUrl(QString::fromLocal8Bit(argv[1])));
    code = QApplication::exec();
  }
  delete profile;
  return code;
}
