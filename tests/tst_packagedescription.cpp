/*
 * Tests how the main window reads and writes upgrade_config.xml in the directory named by its path
 * field, and how it builds the package name from the product and target version. configXml and
 * sixKeys build input files, and writtenEntries reads back what a write left. Each test makes a
 * fresh MainWindow and reaches its widgets by object name through lineEdit and combo. It then
 * either calls readConfig or writeConfig, or just changes fields so the window's own change
 * signals rebuild the name. It then checks widget values, file bytes, permissions and the window's
 * log lines.
 */
#include "testutil.h"

#include <QDomDocument>
#include <QTemporaryDir>

using namespace TestUtil;

namespace {

using Entries = QList<QPair<QString, QString>>;

// Builds a file with one root and one module holding an item per entry, in the given order, so
// rows can repeat a key or leave keys out.
QByteArray configXml(const Entries &entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n <module>\n";
    for (const auto &entry : entries) {
        xml += "  <item key=\"" + entry.first.toUtf8() + "\" value=\"" + entry.second.toUtf8() +
               "\"/>\n";
    }
    return xml + " </module>\n</root>\n";
}

// Gives the six keys in the order writeConfig writes them, with exe_path last.
Entries sixKeys(const QString &platform, const QString &product, const QString &from,
                const QString &to, const QString &db)
{
    return {{"upgrade_type", platform},      {"software_product_id", product},
            {"software_version_from", from}, {"software_version_to", to},
            {"if_upgrade_db", db},           {"exe_path", "whatever"}};
}

// Each entry of the written file as "key=value", in document order.
QStringList writtenEntries(const QString &file)
{
    QDomDocument doc;
    QFile f(file);
    // Any open or parse failure gives a single sentinel entry, so a comparison fails with a
    // readable difference instead of matching an empty list.
    if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f))
        return {QStringLiteral("<unreadable>")};
    QStringList entries;
    // Only the first module is read. An item without a key comes back as "=value", as the "=no
    // key" entry expects.
    const QDomElement module = doc.documentElement().firstChildElement(QStringLiteral("module"));
    for (QDomElement e = module.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        entries << e.attribute(QStringLiteral("key")) + QLatin1Char('=') +
                       e.attribute(QStringLiteral("value"));
    return entries;
}

} // namespace

class tst_PackageDescription : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void writeValues_data();
    void writeValues();
    void writeKeepsWhatItDoesNotOwn();
    void writeLeavesForeignFilesAlone_data();
    void writeLeavesForeignFilesAlone();
    void packName_data();
    void packName();
    void userEditEndsAutomaticNaming();
    void otherChangesLeaveTheName();
};

void tst_PackageDescription::read_data()
{
    QTest::addColumn<QByteArray>("xml"); // empty: no file at all
    QTest::addColumn<int>("platform");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("db");
    QTest::addColumn<QString>("name");

    // This is the name a window shows with product index 0 and no target version. Every row that
    // falls back to defaults expects it.
    const QString startName = QStringLiteral("ZENT7720M__x64()_upgrade");
    // Traced: platform "2" gives index 2, product "43" gives index 3 and db "1" gives index 1. The
    // target "V2.0_B" splits at its underscore into V2.0 and B, and the name's prefix follows from
    // the product index.
    QTest::newRow("six keys in order")
        << configXml(sixKeys("2", "43", "V1.0_A", "V2.0_B", "1")) << 2 << 3 << "V1.0_A"
        << "V2.0_B" << 1 << "HOLM7720M_V2.0_x64(B)_upgrade";
    // An id outside the list, letters, or an empty value all leave no product selected (-1), and
    // the name then has no prefix.
    QTest::newRow("unknown product") << configXml({{"software_product_id", "45"}}) << 0 << -1 << ""
                                     << "" << 0 << "7720M__x64()_upgrade";
    QTest::newRow("product of letters")
        << configXml({{"software_product_id", "abc"}}) << 0 << -1 << ""
        << "" << 0 << "7720M__x64()_upgrade";
    QTest::newRow("empty product") << configXml({{"software_product_id", ""}}) << 0 << -1 << ""
                                   << "" << 0 << "7720M__x64()_upgrade";
    // Outer spaces and a sign still parse. " 41 " selects index 1 and "+42" index 2, so across
    // these rows the index is the id minus 40.
    QTest::newRow("product with spaces")
        << configXml({{"software_product_id", " 41 "}}) << 0 << 1 << ""
        << "" << 0 << "KAVO7720M__x64()_upgrade";
    QTest::newRow("product with a sign")
        << configXml({{"software_product_id", "+42"}}) << 0 << 2 << ""
        << "" << 0 << "Quorvane7720M__x64()_upgrade";
    // The later key wins even when it cannot be read, and it resets the platform to 0 instead of
    // keeping 2.
    QTest::newRow("platform of letters after Linux")
        << configXml({{"upgrade_type", "2"}, {"upgrade_type", "abc"}}) << 0 << 0 << ""
        << "" << 0 << startName;
    // An out-of-range database value leaves nothing selected (-1), while an unreadable platform
    // gives 0.
    QTest::newRow("database of 7") << configXml({{"if_upgrade_db", "7"}}) << 0 << 0 << ""
                                   << "" << -1 << startName;
    QTest::newRow("key twice: later wins")
        << configXml({{"software_version_to", "V1_A"}, {"software_version_to", "V2_B"}}) << 0 << 0
        << ""
        << "V2_B" << 0 << "ZENT7720M_V2_x64(B)_upgrade";
    // The version fields show the values untrimmed, but the name is built from the trimmed "V3_X".
    QTest::newRow("versions keep their spaces")
        << configXml({{"software_version_from", " V1 "}, {"software_version_to", "  V3_X  "}}) << 0
        << 0 << " V1 "
        << "  V3_X  " << 0 << "ZENT7720M_V3_x64(X)_upgrade";
    QTest::newRow("product 40, empty version")
        << configXml(sixKeys("0", "40", "", "", "0")) << 0 << 0 << ""
        << "" << 0 << startName;

    // Each row below damages this good file in one way, and every one reads as defaults. Root
    // matching is case-sensitive, a comment before the module is rejected, and cut-off XML fails
    // to parse.
    const QByteArray foreign = configXml(sixKeys("2", "43", "V1.0_A", "V2.0_B", "1"));
    QByteArray upper = foreign;
    QTest::newRow("ROOT") << upper.replace("root>", "ROOT>") << 0 << 0 << ""
                          << "" << 0 << startName;
    QByteArray mixed = foreign;
    QTest::newRow("Root") << mixed.replace("root>", "Root>") << 0 << 0 << ""
                          << "" << 0 << startName;
    QByteArray comment = foreign;
    QTest::newRow("comment before module")
        << comment.replace("<root>", "<root><!-- prepared by hand -->") << 0 << 0 << ""
        << "" << 0 << startName;
    QTest::newRow("not well-formed") << foreign.left(foreign.size() - 4) << 0 << 0 << ""
                                     << "" << 0 << startName;
    QTest::newRow("no file") << QByteArray() << 0 << 0 << ""
                             << "" << 0 << startName;
}

void tst_PackageDescription::read()
{
    QFETCH(QByteArray, xml);
    QTemporaryDir tmp;
    // An empty xml row writes no file at all.
    if (!xml.isEmpty())
        QVERIFY(writeFile(tmp.path() + QStringLiteral("/upgrade_config.xml"), xml));

    // A fresh window has read nothing (there is no file at its default path), so
    // reading now is what its construction would have done here.
    MainWindow window;
    // The path has spaces around it, yet the file is still found, so the path is trimmed before
    // use.
    lineEdit(window, "lineEdit_path")
        ->setText(QStringLiteral(" ") + tmp.path() + QStringLiteral(" "));
    window.readConfig();

    QTEST(combo(window, "cb_plat")->currentIndex(), "platform");
    QTEST(combo(window, "cb_id")->currentIndex(), "product");
    QTEST(lineEdit(window, "beforeVerlineEdit")->text(), "from");
    QTEST(lineEdit(window, "afterVerlineEdit")->text(), "to");
    QTEST(combo(window, "cb_updateDb")->currentIndex(), "db");
    QTEST(lineEdit(window, "lineEdit_name")->text(), "name");
    // Reading logs nothing, even when a damaged or absent file leaves the defaults in place.
    QVERIFY(logLines(window).isEmpty());
}

void tst_PackageDescription::writeValues_data()
{
    QTest::addColumn<int>("platform");
    QTest::addColumn<int>("product");
    QTest::addColumn<int>("db");
    QTest::addColumn<QStringList>("expected");

    // The expected entries in written order. The versions are always the trimmed V1_A and V2_B,
    // whatever spaces the fields hold.
    const auto entries = [](const char *plat, const char *product, const char *db,
                            const char *exe) {
        return QStringList{QStringLiteral("upgrade_type=") + plat,
                           QStringLiteral("software_product_id=") + product,
                           QStringLiteral("software_version_from=V1_A"),
                           QStringLiteral("software_version_to=V2_B"),
                           QStringLiteral("if_upgrade_db=") + db,
                           QStringLiteral("exe_path=") + exe};
    };
    // exe_path follows the platform index, and index 0 falls back to the Windows value. Product
    // index 1 is written as 41.
    QTest::newRow("Windows") << 1 << 1 << 1 << entries("1", "41", "1", "windows10_debug");
    QTest::newRow("Linux") << 2 << 2 << 0 << entries("2", "42", "0", "centos7_debug");
    QTest::newRow("Kylin") << 3 << 4 << 1 << entries("3", "44", "1", "kylin10d_debug");
    QTest::newRow("no distinction") << 0 << 3 << 0 << entries("0", "43", "0", "windows10_debug");
    // With no current index anywhere, every index-based value is written as 0.
    QTest::newRow("nothing current") << -1 << -1 << -1 << entries("0", "0", "0", "windows10_debug");
}

void tst_PackageDescription::writeValues()
{
    QFETCH(int, platform);
    QFETCH(int, product);
    QFETCH(int, db);
    QFETCH(QStringList, expected);

    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    QVERIFY(writeFile(file, sampleConfig()));
    // An unusual mode is set so that the later check can see writeConfig keep the file's
    // permissions.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));

    MainWindow window;
    lineEdit(window, "lineEdit_path")->setText(tmp.path());
    combo(window, "cb_plat")->setCurrentIndex(platform);
    combo(window, "cb_id")->setCurrentIndex(product);
    combo(window, "cb_updateDb")->setCurrentIndex(db);
    lineEdit(window, "beforeVerlineEdit")->setText(QStringLiteral("  V1_A "));
    lineEdit(window, "afterVerlineEdit")->setText(QStringLiteral(" V2_B"));
    window.writeConfig();

    QCOMPARE(writtenEntries(file), expected);
    // The 0x7077 mask keeps Qt's owner, group and other flags. It drops the user flags, which
    // describe the running process rather than the file's stored mode.
    QCOMPARE(QFile::permissions(file) & 0x7077,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QVERIFY(logLines(window).isEmpty());
}

void tst_PackageDescription::writeKeepsWhatItDoesNotOwn()
{
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    // Latin-1 on disk, tab-indented, two known keys (one twice), an unknown
    // entry, a comment among the entries and an extra attribute.
    const QByteArray prepared = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                "<root>\n"
                                "\t<module>\n"
                                "\t\t<item key=\"upgrade_type\" value=\"0\" note=\"keep\"/>\n"
                                "\t\t<!-- caf\xe9 -->\n"
                                "\t\t<item key=\"software_version_to\" value=\"old\"/>\n"
                                "\t\t<item key=\"vendor\" value=\"caf\xe9\"/>\n"
                                "\t\t<item value=\"no key\"/>\n"
                                "\t\t<item key=\"upgrade_type\" value=\"0\"/>\n"
                                "\t</module>\n"
                                "\t<module><item key=\"upgrade_type\" value=\"9\"/></module>\n"
                                "</root>\n";
    QVERIFY(writeFile(file, prepared));

    MainWindow window;
    lineEdit(window, "lineEdit_path")->setText(tmp.path());
    combo(window, "cb_plat")->setCurrentIndex(3);
    lineEdit(window, "afterVerlineEdit")->setText(QStringLiteral("V9_Z"));
    // Only the platform and the target are set. Keys absent from the file must stay absent after
    // the write.
    window.writeConfig();

    const QByteArray written = readFile(file);
    // The write re-declares the file as UTF-8 and indents with four spaces per level, whatever the
    // input used.
    QVERIFY2(
        written.startsWith(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n    <module>\n        <item "),
        written.constData());
    // The Latin-1 é is now two UTF-8 bytes, so the file was decoded with its declared encoding
    // before being rewritten.
    QVERIFY(written.contains("        <!-- caf\xc3\xa9 -->\n"));
    QVERIFY(!written.contains('\t'));
    // Both upgrade_type items take the new value. The unknown and keyless items keep their place,
    // and no missing key is appended.
    QCOMPARE(writtenEntries(file), (QStringList{"upgrade_type=3", "software_version_to=V9_Z",
                                                "vendor=caf\u00e9", "=no key", "upgrade_type=3"}));
    QVERIFY(written.contains("note=\"keep\""));
    // Only the first module is ours.
    QVERIFY(written.contains("value=\"9\""));
}

void tst_PackageDescription::writeLeavesForeignFilesAlone_data()
{
    QTest::addColumn<QByteArray>("xml"); // empty: no file at all
    QTest::addColumn<QString>("message");
    // Every refused structure gives the same format message with the native path. Only a missing
    // file gives the unreadable-file message.
    const QString format = QStringLiteral("配置文件格式错误:%1");
    const QByteArray good = configXml(sixKeys("2", "43", "V1.0_A", "V2.0_B", "1"));
    QTest::newRow("not well-formed") << good.left(good.size() - 4) << format;
    QTest::newRow("empty") << QByteArray(" ") << format;
    QTest::newRow("ROOT") << QByteArray(good).replace("root>", "ROOT>") << format;
    // A namespace prefix on the root is refused even though the local name matches.
    QTest::newRow("prefixed root") << QByteArray(good)
                                          .replace("<root>", "<x:root xmlns:x=\"urn:x\">")
                                          .replace("</root>", "</x:root>")
                                   << format;
    QTest::newRow("comment before module")
        << QByteArray(good).replace("<root>", "<root><!-- c -->") << format;
    QTest::newRow("text before module")
        << QByteArray(good).replace("<root>", "<root>text") << format;
    QTest::newRow("no module") << QByteArray(
                                      "<root><item key=\"upgrade_type\" value=\"1\"/></root>")
                               << format;
    // GBK bytes without a declaration are not UTF-8: rewriting them would
    // store replacement characters.
    QTest::newRow("GBK without declaration")
        << QByteArray(good).replace("V1.0_A", "\xc9\xfd\xbc\xb6").replace(" encoding=\"UTF-8\"", "")
        << format;
    // An encoding name with no codec is refused rather than guessed.
    QTest::newRow("unknown encoding")
        << QByteArray(good).replace("UTF-8", "no-such-codec") << format;
    QTest::newRow("no file") << QByteArray() << QStringLiteral("无法读取文件:%1");
}

void tst_PackageDescription::writeLeavesForeignFilesAlone()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    if (!xml.isEmpty())
        QVERIFY(writeFile(file, xml));

    MainWindow window;
    lineEdit(window, "lineEdit_path")->setText(tmp.path());
    combo(window, "cb_plat")->setCurrentIndex(1);
    // writeConfig returns false when it refuses to touch the file.
    QVERIFY(!window.writeConfig());

    // Exactly one log line is written, with the path in native separators.
    QCOMPARE(logLines(window), QStringList{message.arg(QDir::toNativeSeparators(file))});
    // On refusal the file is left byte for byte as it was, and an absent file is not created.
    if (xml.isEmpty())
        QVERIFY(!QFile::exists(file)); // never created empty
    else
        QCOMPARE(readFile(file), xml);
}

void tst_PackageDescription::packName_data()
{
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("name");
    // Name is the product prefix, "7720M_", the part before the underscore, "_x64(", the part
    // after it, then ")_upgrade". The target is trimmed first.
    QTest::newRow("two parts") << 1 << "V3.2_B07"
                               << "KAVO7720M_V3.2_x64(B07)_upgrade";
    QTest::newRow("spaces around") << 1 << "  V3.2_B07 "
                                   << "KAVO7720M_V3.2_x64(B07)_upgrade";
    // Only a target of exactly two underscore-separated parts fills them in. "V3.2" (one part) and
    // "V3_2_B07" (three parts) both leave both parts empty.
    QTest::newRow("no underscore") << 1 << "V3.2"
                                   << "KAVO7720M__x64()_upgrade";
    QTest::newRow("empty") << 1 << ""
                           << "KAVO7720M__x64()_upgrade";
    QTest::newRow("two underscores") << 1 << "V3_2_B07"
                                     << "KAVO7720M__x64()_upgrade";
    QTest::newRow("empty first part") << 1 << "_B07"
                                      << "KAVO7720M__x64(B07)_upgrade";
    QTest::newRow("empty second part") << 1 << "V3.2_"
                                       << "KAVO7720M_V3.2_x64()_upgrade";
    // Only the outer spaces are trimmed, so "V3.2 _ B07" splits into "V3.2 " and " B07".
    QTest::newRow("inner spaces kept") << 1 << "V3.2 _ B07"
                                       << "KAVO7720M_V3.2 _x64( B07)_upgrade";
    QTest::newRow("no current product") << -1 << "V3.2_B07"
                                        << "7720M_V3.2_x64(B07)_upgrade";
    // Percent sequences in the target come through literally in the name.
    QTest::newRow("placeholders in the version") << 4 << "%2_%1"
                                                 << "VIRM7720M_%2_x64(%1)_upgrade";
}

void tst_PackageDescription::packName()
{
    QFETCH(int, product);
    QFETCH(QString, target);
    MainWindow window;
    // The name is rebuilt by the fields' change signals alone; the test makes no explicit call.
    combo(window, "cb_id")->setCurrentIndex(product);
    lineEdit(window, "afterVerlineEdit")->setText(target);
    QTEST(lineEdit(window, "lineEdit_name")->text(), "name");
}

void tst_PackageDescription::userEditEndsAutomaticNaming()
{
    MainWindow window;
    QLineEdit *name = lineEdit(window, "lineEdit_name");
    QLineEdit *target = lineEdit(window, "afterVerlineEdit");

    // Text set by code, and Ctrl+Delete's clearing, are not the user's edits.
    name->setText(QStringLiteral("set by code"));
    // Text set by code does not end automatic naming, so a product change still rewrites the name.
    combo(window, "cb_id")->setCurrentIndex(1);
    QCOMPARE(name->text(), QStringLiteral("KAVO7720M__x64()_upgrade"));
    // Ctrl+Delete is sent to the window and clears the name. The next target change still fills
    // the name in.
    QTest::keyClick(&window, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(name->text(), QString());
    target->setText(QStringLiteral("V1_A"));
    QCOMPARE(name->text(), QStringLiteral("KAVO7720M_V1_x64(A)_upgrade"));

    // One typed character and its removal hand the name to the user for good.
    QTest::keyClick(name, Qt::Key_X);
    // Even though the text ends as it was, the typed key events mark the name as the user's. Later
    // product and target changes leave it alone.
    QTest::keyClick(name, Qt::Key_Backspace);
    const QString usersName = name->text();
    combo(window, "cb_id")->setCurrentIndex(2);
    target->setText(QStringLiteral("V2_B"));
    QCOMPARE(name->text(), usersName);
}

void tst_PackageDescription::otherChangesLeaveTheName()
{
    MainWindow window;
    QLineEdit *name = lineEdit(window, "lineEdit_name");
    name->setText(QStringLiteral("kept"));
    // Index 0 is already current, so this emits no change signal and cannot rewrite the name.
    combo(window, "cb_id")->setCurrentIndex(0); // already current: no change signal
    lineEdit(window, "beforeVerlineEdit")->setText(QStringLiteral("V1_A"));
    combo(window, "cb_plat")->setCurrentIndex(2);
    combo(window, "cb_updateDb")->setCurrentIndex(1);
    // Only the product and the target drive the name. Before version, platform and database
    // changes leave it as set.
    QCOMPARE(name->text(), QStringLiteral("kept"));
}

QTEST_MAIN(tst_PackageDescription)
#include "tst_packagedescription.moc"
