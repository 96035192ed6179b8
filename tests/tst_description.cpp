/*
 * Tests how PackageDescription reads and rewrites an XML upgrade configuration file. Each test
 * prepares bytes in a fresh temporary directory, then calls write with fixed values or read into
 * an Entries list, and checks the bytes, parsed entries, status or file metadata that result. The
 * cases cover keeping nodes the writer does not own, repeat writes that produce the same bytes,
 * declared encodings rewritten as UTF-8, refusing a FIFO without blocking, an original left intact
 * when writing fails, and preserved hard links, owner, group and mode. Cases that need Unix calls
 * are skipped on other systems.
 */
#include "PackageDescription.h"
#include "treeutil.h"

#include <QDomDocument>
#include <QElapsedTimer>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace TestUtil;

namespace {

// versionTo holds a quote, an ampersand, angle brackets and an apostrophe, so write must escape
// all of them inside an attribute and read must return them unchanged.
PackageDescription::Values someValues()
{
    PackageDescription::Values values;
    values.platform = 3;
    values.product = 44;
    values.updateDb = 1;
    values.versionFrom = QStringLiteral("V1.0_B01");
    values.versionTo = QStringLiteral("V2.0_B02 \"&<>'");
    return values;
}

// Expected read result, in document order, after writing someValues into sampleConfig. The numbers
// line up with someValues: platform 3 as upgrade_type, product 44 as software_product_id, updateDb
// 1 as if_upgrade_db.
const PackageDescription::Entries someEntries = {{"upgrade_type", "3"},
                                                 {"software_product_id", "44"},
                                                 {"software_version_from", "V1.0_B01"},
                                                 {"software_version_to", "V2.0_B02 \"&<>'"},
                                                 {"if_upgrade_db", "1"},
                                                 {"exe_path", "kylin10d_debug"}};

} // namespace

class tst_Description : public QObject
{
    Q_OBJECT

private slots:
    void rewriteKeepsEveryOtherNode();
    void rewriteIsStable_data();
    void rewriteIsStable();
    void declaredEncodings_data();
    void declaredEncodings();
    void notARegularFile();
    void failedWriteKeepsOriginal_data();
    void failedWriteKeepsOriginal();
    void keepsLinksOwnerGroupAndMode_data();
    void keepsLinksOwnerGroupAndMode();
    void readOnlyDirectory();
};

// The prepared file has an internal DOCTYPE subset, a processing instruction, comments, a prefixed
// attribute and element, an entity reference and a second module, and the first module has an item
// with no value attribute.
void tst_Description::rewriteKeepsEveryOtherNode()
{
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    const QByteArray prepared =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE root [\n  <!ENTITY vendor \"Tarnwick\">\n  <!ATTLIST item note CDATA "
        "\"none\">\n]>\n"
        "<?prepared by=\"hand\"?>\n"
        "<!-- before root -->\n"
        "<root xmlns:x=\"urn:x\">\n"
        "  <module>\n"
        "    <item value=\"0\" key=\"upgrade_type\" x:extra=\"keep\"/>\n"
        "    <!-- among the entries -->\n"
        "    <item key=\"software_product_id\" value=\"41\">&vendor;</item>\n"
        "    <x:foreign>keep &amp; this</x:foreign>\n"
        "    <item key=\"software_version_to\"/>\n"
        "  </module>\n"
        "  <module><item key=\"upgrade_type\" value=\"9\"/></module>\n"
        "</root>\n";
    QVERIFY(writeFile(file, prepared));

    QCOMPARE(PackageDescription::write(file, someValues()), PackageDescription::Status::Ok);
    const QByteArray written = readFile(file);
    for (const char *kept :
         {"<!DOCTYPE root [\n  <!ENTITY vendor \"Tarnwick\">\n  <!ATTLIST item note CDATA "
          "\"none\">\n]>",
          "<?prepared by=\"hand\"?>", "<!-- before root -->", "<!-- among the entries -->",
          // Attributes in the order the file had them; a default from the
          // document type is not written out.
          "<item value=\"3\" key=\"upgrade_type\" x:extra=\"keep\"/>",
          "<x:foreign>keep &amp; this</x:foreign>", "value=\"9\""})
        QVERIFY2(written.contains(kept), kept);
    // The ATTLIST default for note must not be written onto any item; only attributes present in
    // the file come back out.
    QVERIFY(!written.contains("note="));
    QVERIFY(written.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE"));

    // As a consumer reads it: the form's values, the missing value added.
    QDomDocument doc;
    // A DOM parse shows the output is still well-formed, and the first item of the first module
    // carries platform 3.
    QVERIFY(doc.setContent(written));
    const QDomElement module = doc.documentElement().firstChildElement("module");
    QCOMPARE(module.firstChildElement().attribute("value"), QStringLiteral("3"));
    PackageDescription::Entries entries;
    // Only the first module's items are read, so the second module's upgrade_type 9 is left out.
    // The entity content does not stop software_product_id from becoming 44, the valueless item
    // gains versionTo, and no item is added for software_version_from.
    QCOMPARE(PackageDescription::read(file, &entries), PackageDescription::Status::Ok);
    QCOMPARE(entries,
             (PackageDescription::Entries{{"upgrade_type", "3"},
                                          {"software_product_id", "44"},
                                          {"software_version_to", someValues().versionTo}}));
}

void tst_Description::rewriteIsStable_data()
{
    QTest::addColumn<QByteArray>("prepared");
    // A fragment that the rewrite must neither drop nor duplicate.
    QTest::addColumn<QByteArray>("once"); // must stand in the rewrite exactly once
    QTest::newRow("plain") << sampleConfig() << QByteArray("<module>");
    QByteArray subset = sampleConfig();
    // Puts a comment, a processing instruction and an entity inside the DOCTYPE subset, where a
    // writer could lose them or copy them out.
    subset.replace("<root>", "<!DOCTYPE root [\n  <!-- inside the subset -->\n  <?pi inside?>\n"
                             "  <!ENTITY e \"x\">\n]>\n<root>");
    QTest::newRow("comment and instruction in the internal subset")
        << subset << QByteArray("<!-- inside the subset -->");
}

void tst_Description::rewriteIsStable()
{
    // The bytes depend on the file and the values alone: a second write of the
    // same values changes nothing, and so does any other process's.
    QFETCH(QByteArray, prepared);
    QFETCH(QByteArray, once);
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    QVERIFY(writeFile(file, prepared));
    QCOMPARE(PackageDescription::write(file, someValues()), PackageDescription::Status::Ok);
    const QByteArray first = readFile(file);
    QCOMPARE(PackageDescription::write(file, someValues()), PackageDescription::Status::Ok);
    // Writing the same values a second time must not change a single byte.
    QCOMPARE(readFile(file), first);
    QVERIFY(first.endsWith("</root>\n"));
    // Exactly one occurrence: the fragment is neither lost nor repeated.
    QCOMPARE(first.count(once), 1);
    PackageDescription::Entries entries;
    QCOMPARE(PackageDescription::read(file, &entries), PackageDescription::Status::Ok);
    QCOMPARE(entries, someEntries);
}

void tst_Description::declaredEncodings_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("versionFrom");
    const QByteArray body = "<root><module><item key=\"software_version_from\" value=\"";
    const QByteArray end = "\"/></module></root>\n";
    // Each row names its encoding only inside the file, or gives a byte-order mark with no
    // declaration; read must decode the value bytes into the expected QString.
    QTest::newRow("GBK declared") << "<?xml version=\"1.0\" encoding=\"GBK\"?>" + body +
                                         "\xc9\xfd\xbc\xb6" + end
                                  << QStringLiteral("升级");
    QTest::newRow("Latin-1 declared")
        << "<?xml version='1.0' encoding='ISO-8859-1'?>" + body + "caf\xe9" + end
        << QStringLiteral("café");
    QTest::newRow("UTF-8 with byte-order mark")
        << "\xef\xbb\xbf" + body + "\xe5\x8d\x87" + end << QStringLiteral("升");
}

void tst_Description::declaredEncodings()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, versionFrom);
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    QVERIFY(writeFile(file, xml));
    PackageDescription::Entries entries;
    QCOMPARE(PackageDescription::read(file, &entries), PackageDescription::Status::Ok);
    QCOMPARE(entries, (PackageDescription::Entries{{"software_version_from", versionFrom}}));

    PackageDescription::Values values;
    values.versionFrom = versionFrom + QStringLiteral("!");
    // The appended "!" proves the value was rewritten, not copied.
    QCOMPARE(PackageDescription::write(file, values), PackageDescription::Status::Ok);
    const QByteArray written = readFile(file);
    // Whatever encoding the input declared, the rewrite declares UTF-8 and stores the value as
    // UTF-8 bytes.
    QVERIFY(written.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    QVERIFY(written.contains("value=\"" + versionFrom.toUtf8() + "!\""));
}

void tst_Description::notARegularFile()
{
#ifndef Q_OS_UNIX
    QSKIP("no FIFOs here");
#else
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    // Opening a FIFO for reading blocks until a writer appears, so both calls must refuse it as
    // Unreadable. The timer, bounded at two seconds, catches a hang.
    QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    QElapsedTimer timer;
    timer.start();
    PackageDescription::Entries entries;
    QCOMPARE(PackageDescription::read(file, &entries), PackageDescription::Status::Unreadable);
    QCOMPARE(PackageDescription::write(file, someValues()), PackageDescription::Status::Unreadable);
    QVERIFY(timer.elapsed() < 2000);
#endif
}

void tst_Description::failedWriteKeepsOriginal_data()
{
    QTest::addColumn<bool>("hardLink");
    // Without a second link the file can be replaced by a new one; with a hard link it has to be
    // written where it stands.
    QTest::newRow("replaced through a new file") << false;
    QTest::newRow("written in place") << true;
}

void tst_Description::failedWriteKeepsOriginal()
{
    QFETCH(bool, hardLink);
#ifndef Q_OS_UNIX
    QSKIP("needs a file-size limit");
#else
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    // Written compactly, so that the rewrite, four spaces a level, is larger.
    QByteArray original = sampleConfig();
    // Removing every two-space indent makes the original smaller than the rewrite, so a limit of
    // its size plus 10 bytes fits the old content but not the new.
    original.replace("  ", "");
    QVERIFY(writeFile(file, original));
    if (hardLink)
        QVERIFY(::link(QFile::encodeName(file).constData(),
                       QFile::encodeName(tmp.path() + QStringLiteral("/other-name")).constData()) ==
                0);
    {
        // Room for the old bytes, not for the new ones: what a full disk does.
        FileSizeLimit limit(original.size() + 10);
        // write must report WriteError and leave the file byte for byte as it was.
        QCOMPARE(PackageDescription::write(file, someValues()),
                 PackageDescription::Status::WriteError);
    }
    QCOMPARE(readFile(file), original);
    // One file, or two with the hard link: the failed write leaves no extra file in the directory.
    QCOMPARE(filesBelow(tmp.path()).size(), hardLink ? 2 : 1);
#endif
}

void tst_Description::keepsLinksOwnerGroupAndMode_data()
{
    QTest::addColumn<bool>("hardLink");
    // -1 passed to chown keeps the current id, so those rows leave the file with the writer's
    // owner and group.
    QTest::addColumn<int>("owner");          // -1: the writer's
    QTest::addColumn<int>("group");          // -1: the writer's
    QTest::addColumn<int>("directoryGroup"); // with the set-group-ID bit; -1: none
    QTest::newRow("hard link") << true << -1 << -1 << -1;
    QTest::newRow("mode") << false << -1 << -1 << -1;
    // Only root may give a file away, or a directory to another group.
    if (runningAsRoot()) {
        // Rows that hand the file or the directory to other ids need root, since chown to them
        // fails for anyone else.
        QTest::newRow("another user's file") << false << 65534 << 65534 << -1;
        QTest::newRow("set-group-ID directory of another group") << false << -1 << 0 << 65534;
        QTest::newRow("another user's file, set-group-ID directory")
            << false << 65534 << 0 << 65534;
    }
}

void tst_Description::keepsLinksOwnerGroupAndMode()
{
    QFETCH(bool, hardLink);
    QFETCH(int, owner);
    QFETCH(int, group);
    QFETCH(int, directoryGroup);
#ifndef Q_OS_UNIX
    QSKIP("Unix owners and links");
#else
    QTemporaryDir tmp;
    const QByteArray dir = QFile::encodeName(tmp.path());
    if (directoryGroup >= 0) {
        QCOMPARE(::chown(dir.constData(), uid_t(-1), gid_t(directoryGroup)), 0);
        // 02755 sets the set-group-ID bit, so a new file created here would take directoryGroup.
        // write must still finish with the file's original group.
        QCOMPARE(::chmod(dir.constData(), 02755), 0);
    }
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    const QString other = tmp.path() + QStringLiteral("/other-name");
    QVERIFY(writeFile(file, sampleConfig()));
    const QByteArray path = QFile::encodeName(file);
    if (hardLink)
        QCOMPARE(::link(path.constData(), QFile::encodeName(other).constData()), 0);
    QCOMPARE(::chown(path.constData(), uid_t(owner), gid_t(group)), 0);
    // 0640 is a mode that a newly created file would not get by default, so a replaced file would
    // show up here.
    QCOMPARE(::chmod(path.constData(), 0640), 0);
    struct stat before;
    QCOMPARE(::stat(path.constData(), &before), 0);

    QCOMPARE(PackageDescription::write(file, someValues()), PackageDescription::Status::Ok);
    struct stat after;
    QCOMPARE(::stat(path.constData(), &after), 0);
    // A link count of 2 means the path still names the inode that is shared with other-name, so
    // the rewrite went into that inode.
    QCOMPARE(int(after.st_nlink), hardLink ? 2 : 1);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    // Compares the permission, set-ID and sticky bits; the file-type bits are masked off.
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    PackageDescription::Entries entries;
    QCOMPARE(PackageDescription::read(file, &entries), PackageDescription::Status::Ok);
    QCOMPARE(entries, someEntries);
    if (hardLink)
        QCOMPARE(readFile(other), readFile(file));
#endif
}

void tst_Description::readOnlyDirectory()
{
    // Root ignores directory permissions, so the read-only directory would prove nothing.
    if (runningAsRoot())
        QSKIP("root writes into any directory");
#ifndef Q_OS_UNIX
    QSKIP("Unix permissions");
#else
    // No new file can go into the directory, but the file itself is writable:
    // it is written where it stands.
    QTemporaryDir tmp;
    const QString file = tmp.path() + QStringLiteral("/upgrade_config.xml");
    QVERIFY(writeFile(file, sampleConfig()));
    // 0555 forbids creating entries in the directory. The mode is restored before the status is
    // checked, so QTemporaryDir can still remove it if the check fails.
    QCOMPARE(::chmod(QFile::encodeName(tmp.path()).constData(), 0555), 0);
    const PackageDescription::Status status = PackageDescription::write(file, someValues());
    ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
    // The file is writable even though the directory is not, so write must succeed.
    QCOMPARE(status, PackageDescription::Status::Ok);
    PackageDescription::Entries entries;
    QCOMPARE(PackageDescription::read(file, &entries), PackageDescription::Status::Ok);
    QCOMPARE(entries, someEntries);
#endif
}

// Runs the test class with a core application only, no GUI.
QTEST_GUILESS_MAIN(tst_Description)
#include "tst_description.moc"
