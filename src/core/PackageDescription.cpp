#include "PackageDescription.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextCodec>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace PackageDescription {

const QString keyPlatform = QStringLiteral("upgrade_type");
const QString keyProduct = QStringLiteral("software_product_id");
const QString keyVersionFrom = QStringLiteral("software_version_from");
const QString keyVersionTo = QStringLiteral("software_version_to");
const QString keyUpdateDb = QStringLiteral("if_upgrade_db");
const QString keyExePath = QStringLiteral("exe_path");

namespace {

const QStringList &knownKeys()
{
    static const QStringList keys = {keyPlatform,  keyProduct,  keyVersionFrom,
                                     keyVersionTo, keyUpdateDb, keyExePath};
    return keys;
}

// The file as a small tree of its own: QXmlStreamReader keeps attributes in
// document order and hands over the document type declaration verbatim, so a
// rewrite depends on nothing but the file and the values.
struct Node
{
    enum Kind
    {
        Element,
        Text,
        CData,
        Comment,
        Instruction,
        Doctype,
        EntityReference
    };
    Kind kind = Element;
    qint64 end = 0; // where the reader found the node's end, in characters
    QString name;   // element name, instruction target, entity name
    QString text;   // character data, comment, instruction data, declaration
    QVector<QPair<QString, QString>> attributes;
    QVector<Node> children;
};

// A file's bytes as text in the encoding it declares (UTF-8 when it declares
// none). Bytes that are not valid there are an error, not something to guess
// around: the rewrite would store the guess.
bool decode(const QByteArray &bytes, QString *text)
{
    QTextCodec *codec = QTextCodec::codecForUtfText(bytes, nullptr);
    if (!codec) {
        static const QRegularExpression declaration(QStringLiteral(
            "^<\\?xml\\s[^>]*?encoding\\s*=\\s*[\"']([A-Za-z][A-Za-z0-9._-]*)[\"']"));
        const QRegularExpressionMatch match =
            declaration.match(QString::fromLatin1(bytes.left(512)));
        codec = QTextCodec::codecForName(match.hasMatch() ? match.captured(1).toLatin1()
                                                          : QByteArray("UTF-8"));
        if (!codec)
            return false;
    }
    QTextCodec::ConverterState state;
    *text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

void readChildren(QXmlStreamReader &xml, QVector<Node> &into)
{
    while (!xml.atEnd()) {
        Node node;
        const QXmlStreamReader::TokenType token = xml.readNext();
        node.end = xml.characterOffset();
        switch (token) {
        case QXmlStreamReader::StartElement:
            node.name = xml.qualifiedName().toString();
            for (const QXmlStreamAttribute &attribute : xml.attributes()) {
                // A default from the document type stays a default; written
                // out it would become part of every entry.
                if (attribute.isDefault())
                    continue;
                node.attributes.append(
                    {attribute.qualifiedName().toString(), attribute.value().toString()});
            }
            readChildren(xml, node.children);
            break;
        case QXmlStreamReader::EndElement:
            return;
        case QXmlStreamReader::Characters:
            // White space between elements is layout, not content.
            if (xml.isWhitespace())
                continue;
            node.kind = xml.isCDATA() ? Node::CData : Node::Text;
            node.text = xml.text().toString();
            break;
        case QXmlStreamReader::Comment:
            node.kind = Node::Comment;
            node.text = xml.text().toString();
            break;
        case QXmlStreamReader::ProcessingInstruction:
            node.kind = Node::Instruction;
            node.name = xml.processingInstructionTarget().toString();
            node.text = xml.processingInstructionData().toString();
            break;
        case QXmlStreamReader::DTD: {
            node.kind = Node::Doctype;
            // The reader hands over the layout before the declaration too.
            node.text = xml.text().toString().trimmed();
            // Comments and instructions of the internal subset come before
            // the declaration as nodes of their own, though the declaration's
            // text holds them already; kept, they would be written twice.
            const qint64 start = node.end - xml.text().size();
            while (!into.isEmpty() && into.last().end > start &&
                   (into.last().kind == Node::Comment || into.last().kind == Node::Instruction))
                into.removeLast();
            break;
        }
        case QXmlStreamReader::EntityReference:
            node.kind = Node::EntityReference;
            node.name = xml.name().toString();
            break;
        default:
            continue;
        }
        into.append(node);
    }
}

// The document's top-level nodes; false when the text is not well-formed.
bool parse(const QString &text, QVector<Node> *nodes)
{
    QXmlStreamReader xml(text);
    // Names are taken as written: a prefixed "x:root" is not "root".
    xml.setNamespaceProcessing(false);
    readChildren(xml, *nodes);
    return !xml.hasError();
}

// The "module" element the tool reads and writes: the first child of the
// document element "root". Anything else there means the file is not one the
// tool can put the form into.
Node *moduleOf(QVector<Node> &nodes)
{
    for (Node &node : nodes) {
        if (node.kind != Node::Element)
            continue;
        if (node.name != QLatin1String("root") || node.children.isEmpty())
            return nullptr;
        Node &first = node.children.first();
        return first.kind == Node::Element && first.name == QLatin1String("module") ? &first
                                                                                    : nullptr;
    }
    return nullptr;
}

Status parseBytes(const QByteArray &bytes, QVector<Node> *nodes)
{
    QString text;
    if (!decode(bytes, &text) || !parse(text, nodes) || !moduleOf(*nodes))
        return Status::FormatError;
    return Status::Ok;
}

Status load(const QString &file, QByteArray *bytes, QVector<Node> *nodes)
{
    // A FIFO or a device would block or never end; only a regular file is
    // ever opened.
    if (!QFileInfo(file).isFile())
        return Status::Unreadable;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return Status::Unreadable;
    *bytes = in.readAll();
    if (in.error() != QFileDevice::NoError)
        return Status::Unreadable;
    return parseBytes(*bytes, nodes);
}

Entries entriesOf(const Node &module)
{
    Entries entries;
    for (const Node &entry : module.children) {
        if (entry.kind != Node::Element)
            continue;
        QString key;
        QString value;
        for (const auto &attribute : entry.attributes) {
            if (attribute.first == QLatin1String("key"))
                key = attribute.second;
            else if (attribute.first == QLatin1String("value"))
                value = attribute.second;
        }
        if (knownKeys().contains(key))
            entries.append({key, value});
    }
    return entries;
}

void writeNode(QXmlStreamWriter &xml, const Node &node)
{
    switch (node.kind) {
    case Node::Element:
        if (node.children.isEmpty())
            xml.writeEmptyElement(node.name);
        else
            xml.writeStartElement(node.name);
        for (const auto &attribute : node.attributes)
            xml.writeAttribute(attribute.first, attribute.second);
        for (const Node &child : node.children)
            writeNode(xml, child);
        if (!node.children.isEmpty())
            xml.writeEndElement();
        break;
    case Node::Text:
        xml.writeCharacters(node.text);
        break;
    case Node::CData:
        xml.writeCDATA(node.text);
        break;
    case Node::Comment:
        xml.writeComment(node.text);
        break;
    case Node::Instruction:
        xml.writeProcessingInstruction(node.name, node.text);
        break;
    case Node::Doctype:
        xml.writeDTD(node.text);
        break;
    case Node::EntityReference:
        xml.writeEntityReference(node.name);
        break;
    }
}

// UTF-8 with a declaration saying so, four spaces a level, one element a
// line, elements without children as empty-element tags.
QByteArray serialize(const QVector<Node> &nodes)
{
    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setCodec("UTF-8");
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(4);
    xml.writeStartDocument();
    for (const Node &node : nodes)
        writeNode(xml, node);
    xml.writeEndDocument();
    if (!bytes.endsWith('\n'))
        bytes += '\n';
#ifdef Q_OS_WIN
    bytes.replace("\n", "\r\n");
#endif
    return bytes;
}

QString valueFor(const QString &key, const Values &values)
{
    if (key == keyPlatform)
        return QString::number(values.platform);
    if (key == keyProduct)
        return QString::number(values.product);
    if (key == keyVersionFrom)
        return values.versionFrom;
    if (key == keyVersionTo)
        return values.versionTo;
    if (key == keyUpdateDb)
        return QString::number(values.updateDb);
    return exePathFor(values.platform);
}

QByteArray contentsOf(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Where replacing the file by a new one would lose its other names, or
// cannot be done at all (the directory takes no new file), the file is
// written where it stands.
bool mustWriteInPlace(const QString &file)
{
#ifdef Q_OS_UNIX
    struct stat status;
    if (::stat(QFile::encodeName(file).constData(), &status) == 0 && status.st_nlink > 1)
        return true;
#endif
    return !QFileInfo(QFileInfo(file).absolutePath()).isWritable();
}

bool overwrite(const QString &file, const QByteArray &bytes)
{
    // Opened without truncation: the old bytes stay until the new ones are
    // written over them, and the length is set last.
    QFile out(file);
    if (!out.open(QIODevice::ReadWrite))
        return false;
    const bool written = out.write(bytes) == bytes.size() && out.flush() &&
                         out.resize(bytes.size()) && out.error() == QFileDevice::NoError;
    out.close();
    return written && out.error() == QFileDevice::NoError;
}

// Gives the new file the old one's owner, group and mode. A new file belongs
// to whoever writes it, and in a directory with the set-group-ID bit to the
// directory's group; only root may give a file to another user. False when
// the new file cannot be made the old one's equal.
bool takeOver(QSaveFile &out, const QString &file)
{
#ifdef Q_OS_UNIX
    struct stat old;
    struct stat now;
    if (::stat(QFile::encodeName(file).constData(), &old) != 0 || ::fstat(out.handle(), &now) != 0)
        return false;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(out.handle(), old.st_uid, old.st_gid) != 0)
        return false;
    // Last: a change of owner clears the set-ID bits.
    return ::fchmod(out.handle(), old.st_mode & 07777) == 0;
#else
    Q_UNUSED(out);
    Q_UNUSED(file);
    return true;
#endif
}

bool replace(const QString &file, const QByteArray &original, const QByteArray &bytes)
{
    bool inPlace = mustWriteInPlace(file);
    if (!inPlace) {
        QSaveFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        if (!takeOver(out, file)) {
            out.cancelWriting();
            inPlace = true;
        } else {
            const bool committed = out.write(bytes) == bytes.size() && out.flush() &&
                                   out.error() == QFileDevice::NoError && out.commit();
            if (!committed)
                return false; // the original was never touched
        }
    }
    if (inPlace && !overwrite(file, bytes)) {
        // Rewriting the old bytes needs no room the file did not have.
        overwrite(file, original);
        return false;
    }
    // A commit on a full file system has been seen to report success for an
    // empty file; what counts is what is on the disk now.
    if (contentsOf(file) == bytes)
        return true;
    overwrite(file, original);
    return false;
}

} // namespace

QString filePath(const QString &upgradeDir)
{
    return QStringLiteral("%1%2%3").arg(upgradeDir.trimmed(), QString(QDir::separator()),
                                        QStringLiteral("upgrade_config.xml"));
}

Status read(const QString &file, Entries *entries)
{
    QByteArray bytes;
    QVector<Node> nodes;
    const Status status = load(file, &bytes, &nodes);
    if (status == Status::Ok)
        *entries = entriesOf(*moduleOf(nodes));
    return status;
}

Status read(const QByteArray &bytes, Entries *entries)
{
    QVector<Node> nodes;
    const Status status = parseBytes(bytes, &nodes);
    if (status == Status::Ok)
        *entries = entriesOf(*moduleOf(nodes));
    return status;
}

Status prepare(const QString &file, const Values &values, QByteArray *original,
               QByteArray *rewritten)
{
    QVector<Node> nodes;
    const Status status = load(file, original, &nodes);
    if (status != Status::Ok)
        return status;

    Entries expected;
    for (Node &entry : moduleOf(nodes)->children) {
        if (entry.kind != Node::Element)
            continue;
        auto key = std::find_if(entry.attributes.cbegin(), entry.attributes.cend(),
                                [](const auto &a) { return a.first == QLatin1String("key"); });
        if (key == entry.attributes.cend() || !knownKeys().contains(key->second))
            continue;
        const QString value = valueFor(key->second, values);
        expected.append({key->second, value});
        auto existing =
            std::find_if(entry.attributes.begin(), entry.attributes.end(),
                         [](const auto &a) { return a.first == QLatin1String("value"); });
        if (existing != entry.attributes.end())
            existing->second = value;
        else
            entry.attributes.append({QStringLiteral("value"), value});
    }

    // The file travels in the package to say what the form says; a text that
    // would not read back as exactly that is not written.
    *rewritten = serialize(nodes);
    QVector<Node> reread;
    QString text;
    if (!decode(*rewritten, &text) || !parse(text, &reread) || !moduleOf(reread) ||
        entriesOf(*moduleOf(reread)) != expected)
        return Status::FormatError;
    return Status::Ok;
}

Status write(const QString &file, const Values &values)
{
    QByteArray original;
    QByteArray bytes;
    const Status status = prepare(file, values, &original, &bytes);
    if (status != Status::Ok)
        return status;
    return replace(file, original, bytes) ? Status::Ok : Status::WriteError;
}

QString unstorable(const Values &values)
{
    for (const auto &entry : {qMakePair(keyVersionFrom, values.versionFrom),
                              qMakePair(keyVersionTo, values.versionTo)}) {
        const QString &value = entry.second;
        const bool control = std::any_of(value.cbegin(), value.cend(), [](QChar c) {
            return c.category() == QChar::Other_Control;
        });
        // What an attribute cannot hold (a lone surrogate, U+FFFE) does not
        // read back; the reader would refuse the file or change the value.
        QByteArray bytes;
        QXmlStreamWriter writer(&bytes);
        writer.setCodec("UTF-8");
        writer.writeStartDocument();
        writer.writeEmptyElement(QStringLiteral("item"));
        writer.writeAttribute(QStringLiteral("value"), value);
        writer.writeEndDocument();
        QXmlStreamReader reader(QString::fromUtf8(bytes));
        reader.readNextStartElement();
        if (control || reader.hasError() ||
            reader.attributes().value(QLatin1String("value")) != value)
            return entry.first;
    }
    return QString();
}

int numberOf(const QString &value)
{
    return value.trimmed().toInt();
}

Values valuesOf(const Entries &entries)
{
    const auto listed = [](const QVector<Choice> &choices, int number) {
        for (const Choice &choice : choices) {
            if (choice.data == number)
                return number;
        }
        return 0;
    };
    Values values;
    for (const auto &entry : entries) {
        if (entry.first == keyPlatform)
            values.platform = listed(platforms(), numberOf(entry.second));
        else if (entry.first == keyProduct)
            values.product = listed(products(), numberOf(entry.second));
        else if (entry.first == keyVersionFrom)
            values.versionFrom = entry.second.trimmed();
        else if (entry.first == keyVersionTo)
            values.versionTo = entry.second.trimmed();
        else if (entry.first == keyUpdateDb)
            values.updateDb = listed(databaseChoices(), numberOf(entry.second));
    }
    return values;
}

QString exePathFor(int platform)
{
    switch (platform) {
    case 2:
        return QStringLiteral("centos7_debug");
    case 3:
        return QStringLiteral("kylin10d_debug");
    default:
        return QStringLiteral("windows10_debug");
    }
}

const QVector<Choice> &products()
{
    static const QVector<Choice> list = {{40, QT_TRANSLATE_NOOP("MainWindow", "ZENT")},
                                         {41, QT_TRANSLATE_NOOP("MainWindow", "KAVO")},
                                         {42, QT_TRANSLATE_NOOP("MainWindow", "Quorvane")},
                                         {43, QT_TRANSLATE_NOOP("MainWindow", "HOLM")},
                                         {44, QT_TRANSLATE_NOOP("MainWindow", "VIRM")}};
    return list;
}

const QVector<Choice> &platforms()
{
    static const QVector<Choice> list = {{0, QT_TRANSLATE_NOOP("MainWindow", "不区分")},
                                         {1, QT_TRANSLATE_NOOP("MainWindow", "Windows")},
                                         {2, QT_TRANSLATE_NOOP("MainWindow", "Linux")},
                                         {3, QT_TRANSLATE_NOOP("MainWindow", "Kylin")}};
    return list;
}

const QVector<Choice> &databaseChoices()
{
    static const QVector<Choice> list = {{0, QT_TRANSLATE_NOOP("MainWindow", "否")},
                                         {1, QT_TRANSLATE_NOOP("MainWindow", "是")}};
    return list;
}

QString productLabel(int product)
{
    for (const Choice &choice : products()) {
        if (choice.data == product)
            return QCoreApplication::translate("MainWindow", choice.label);
    }
    return QString();
}

QString composeName(const QString &productLabel, const QString &versionTo)
{
    const QStringList parts = versionTo.trimmed().split(QLatin1Char('_'), Qt::KeepEmptyParts);
    const bool twoParts = parts.size() == 2;
    // One arg() call for both parts: a version holding "%1" or "%2" must not
    // be filled in a second time.
    return productLabel +
           QStringLiteral("7720M_%1_x64(%2)_upgrade")
               .arg(twoParts ? parts.at(0) : QString(), twoParts ? parts.at(1) : QString());
}

} // namespace PackageDescription
