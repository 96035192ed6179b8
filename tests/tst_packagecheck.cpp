#include "PackageCheck.h"
#include "PackagingRun.h"
#include "treeutil.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>

using namespace TestUtil;

namespace {

const QString failure = QStringLiteral("升级包生成失败");

struct Outcome
{
    bool success = false;
    QStringList messages;
};

Outcome packTree(const QString &root)
{
    Outcome outcome;
    PackagingRun run;
    QObject::connect(&run, &PackagingRun::message,
                     [&outcome](const QString &text) { outcome.messages << text; });
    QSignalSpy finished(&run, &PackagingRun::finished);
    PackagingRun::Settings settings;
    settings.path = root;
    settings.name = QStringLiteral("pkg");
    settings.values.product = 41;
    if (run.start(settings) && (!finished.isEmpty() || finished.wait(30000)))
        outcome.success = finished.first().first().toBool();
    return outcome;
}

// The package as its consumer sees it, placeholders and all, against the tree
// with a placeholder in each directory that the run found empty.
QMap<QString, QByteArray> expectedContents(const QString &root, const UpgradeTree::Listing &packed)
{
    QMap<QString, QByteArray> expected = treeContents(root);
    for (const QString &file : packed.files) {
        if (file.endsWith(UpgradeTree::placeholderName))
            expected.insert(file, UpgradeTree::placeholderContent());
    }
    return expected;
}

} // namespace

class tst_PackageCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void goodPackage();
    void damagedByTheCompiler_data();
    void damagedByTheCompiler();
    void randomDamage();
    void entryTheListingLacks();

private:
    QTemporaryDir m_tmp;
    QString m_parent;
    QString m_root;
    QByteArray m_reference; // what the real compiler writes for the tree
    UpgradeTree::Listing m_packed;
};

void tst_PackageCheck::initTestCase()
{
    QVERIFY2(!StandInCompiler::realCompiler().isEmpty(),
             "the resource compiler rcc must be on PATH");
    // Every run writes the same bytes, so the damage of a row is the only
    // difference from the reference.
    qputenv("SOURCE_DATE_EPOCH", "1700000000");
    m_parent = QDir(m_tmp.path()).absolutePath();
    m_root = m_parent + QStringLiteral("/upgrade");
    QVERIFY(makeUpgradeTree(m_root));
    // Compressed text and stored random bytes, so both kinds of entry are there.
    QVERIFY(writeFile(m_root + QStringLiteral("/add/text.txt"),
                      QByteArray("compressible line\n").repeated(300)));
    QByteArray random(3000, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    QVERIFY(writeFile(m_root + QStringLiteral("/update/random.bin"), random));

    PackagingRun run;
    QSignalSpy finished(&run, &PackagingRun::finished);
    PackagingRun::Settings settings;
    settings.path = m_root;
    settings.name = QStringLiteral("pkg");
    settings.values.product = 41;
    QVERIFY(run.start(settings));
    QVERIFY(finished.wait(30000));
    QVERIFY(finished.first().first().toBool());
    m_packed = run.listing();
    // The run took its placeholders away again: the package's hold their bytes.
    m_packed.virtualPlaceholders = true;
    m_reference = readFile(m_parent + QStringLiteral("/pkg.rcc"));
    QVERIFY(m_reference.startsWith("qres"));
    QVERIFY(QFile::remove(m_parent + QStringLiteral("/pkg.rcc")));
}

void tst_PackageCheck::goodPackage()
{
    const QString file = m_parent + QStringLiteral("/good.rcc");
    QVERIFY(writeFile(file, m_reference));
    PackageCheck::Package package(file);
    QString problem;
    QVERIFY(package.open(&problem));
    QCOMPARE(package.contents().formatVersion, 3);
    QStringList files = package.contents().files;
    QStringList listed = m_packed.files;
    files.sort();
    listed.sort();
    QCOMPARE(files, listed);
    QVERIFY(package.contents().directories.contains("upgrade/db/db_after"));
    QCOMPARE(package.contents().emptyDirectories, QStringList());

    QByteArray sha256;
    QVERIFY2(package.matches(m_packed, &problem, &sha256), qPrintable(problem));
    QCOMPARE(sha256, QCryptographicHash::hash(m_reference, QCryptographicHash::Sha256).toHex());
    QCOMPARE(package.fileData("upgrade/add/text.txt", 1 << 20),
             QByteArray("compressible line\n").repeated(300));
    QVERIFY(package.fileData("upgrade/add/text.txt", 100).isNull()); // over the limit
    QVERIFY(package.fileData("upgrade/nothere", 100).isNull());
    QVERIFY(QFile::remove(file));
}

void tst_PackageCheck::damagedByTheCompiler_data()
{
    QTest::addColumn<QByteArray>("damage"); // shell, after the real compiler wrote "$4"
    const qint64 treeAt = qFromBigEndian<quint32>(m_reference.constData() + 8);
    // The header, then the first nodes of the tree, each byte made another.
    QVector<qint64> offsets;
    for (qint64 i = 0; i < 24; ++i)
        offsets << i;
    for (qint64 i = treeAt; i < qMin<qint64>(treeAt + 5 * 22, m_reference.size()); ++i)
        offsets << i;
    for (qint64 offset : offsets) {
        const uchar other = uchar(m_reference.at(int(offset))) ^ 0xFF;
        QTest::addRow("byte %lld", offset)
            << QStringLiteral("printf '\\%1' | dd of=\"$4\" bs=1 seek=%2 conv=notrunc 2>/dev/null")
                   .arg(other, 3, 8, QLatin1Char('0'))
                   .arg(offset)
                   .toUtf8();
    }
    for (qint64 length : {qint64(0), qint64(3), qint64(19), qint64(23), treeAt, treeAt + 21,
                          qint64(m_reference.size()) / 2, qint64(m_reference.size()) - 1})
        QTest::addRow("cut at %lld", length)
            << QStringLiteral("truncate -s %1 \"$4\"").arg(length).toUtf8();
}

void tst_PackageCheck::damagedByTheCompiler()
{
    QFETCH(QByteArray, damage);
    StandInCompiler standIn;
    QVERIFY(standIn.install("\"$REAL_RCC\" \"$@\" || exit 1\n" + damage));
    const QStringList before = filesBelow(m_parent);

    const Outcome outcome = packTree(m_root);
    const QString package = m_parent + QStringLiteral("/pkg.rcc");
    if (outcome.success) {
        // Harmless damage, a timestamp's: what the consumer reads is the tree.
        QCOMPARE(outcome.messages, QStringList{"升级包生成成功"});
        QCOMPARE(packageContents(package), expectedContents(m_root, m_packed));
        QVERIFY(QFile::remove(package));
    } else {
        QCOMPARE(outcome.messages.size(), 2);
        QVERIFY2(outcome.messages.first().startsWith(QStringLiteral("升级包校验失败:")),
                 qPrintable(outcome.messages.first()));
        QCOMPARE(outcome.messages.last(), failure);
    }
    QCOMPARE(filesBelow(m_parent), before);
}

void tst_PackageCheck::randomDamage()
{
    // Many more kinds of damage than the compiler table, without a compiler:
    // whatever the bytes, the check answers, and a yes means the consumer
    // reads the tree.
    const QString file = m_parent + QStringLiteral("/damaged.rcc");
    const qint64 treeAt = qFromBigEndian<quint32>(m_reference.constData() + 8);
    QRandomGenerator rng(20261216);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = m_reference;
        const int changes = 1 + rng.bounded(4);
        for (int i = 0; i < changes; ++i) {
            // Mostly where the structure lies: the header, the names and the tree.
            const int at = rng.bounded(3) == 0 ? rng.bounded(bytes.size())
                           : rng.bounded(2) == 0
                               ? rng.bounded(24)
                               : int(treeAt) + rng.bounded(bytes.size() - int(treeAt));
            bytes[at] = char(rng.bounded(256));
        }
        if (rng.bounded(8) == 0)
            bytes.truncate(rng.bounded(bytes.size()));
        QVERIFY(writeFile(file, bytes));
        PackageCheck::Package package(file);
        QString problem;
        if (!package.open(&problem)) {
            QCOMPARE(problem, QStringLiteral("damaged.rcc"));
            continue;
        }
        if (package.matches(m_packed, &problem)) {
            ++accepted;
            QCOMPARE(packageContents(file), expectedContents(m_root, m_packed));
        } else {
            QVERIFY(!problem.isEmpty());
        }
    }
    QVERIFY(accepted < 3000);
    QFile::remove(file);
}

void tst_PackageCheck::entryTheListingLacks()
{
    // The compiler is handed one more file than the tree holds.
    StandInCompiler standIn;
    QVERIFY(standIn.install("sed -i \"s|</qresource>|<file alias=\\\"upgrade/add/extra.txt\\\">$0"
                            "</file></qresource>|\" \"$2\" && exec \"$REAL_RCC\" \"$@\""));
    const QStringList before = filesBelow(m_parent);
    const Outcome outcome = packTree(m_root);
    QCOMPARE(outcome.messages, (QStringList{"升级包校验失败:upgrade/add/extra.txt", failure}));
    QCOMPARE(filesBelow(m_parent), before);
}

QTEST_GUILESS_MAIN(tst_PackageCheck)
#include "tst_packagecheck.moc"
