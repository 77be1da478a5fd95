// The product scene as the build installs it: it loads without one warning,
// holds every object, signal and function the program uses, and keeps the
// promises the program relies on: one credentialPopupClosed() per close of a
// credential popup, the technician's area locked until the password is right
// and again when the service link drops, the activation code masked, the
// receipt and alarm tables filled from the program's lists.
#include "scenekit.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <QScreen>
#include <QQuickWindow>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// Invokes a scene function with each argument as a QVariant.
bool call(QObject* target, const char* function, const QVariantList& args = {})
{
    // named() gives null for an object that is absent, so a caller's QVERIFY(call(...)) fails with
    // its own line instead of crashing here.
    if (!target)
        return false;
    // Q_ARG keeps a pointer to its value, not a copy, so the arguments need named storage that
    // outlives the invocation. Untyped parameters of a QML function are seen by the meta-object
    // system as QVariant, which is why each one is passed under that type whatever it holds.
    QVariant a[6];
    // The copy stops at six, the size of the array; a longer list is turned down by the switch
    // below.
    for (int i = 0; i < args.size() && i < 6; ++i)
        a[i] = args.at(i);
    // invokeMethod takes its arguments one by one, so each supported count needs a case of its
    // own. The return value says that a function of that name and argument count was found and
    // invoked, not what the function itself returned.
    switch (args.size()) {
    case 0:
        return QMetaObject::invokeMethod(target, function);
    case 1:
        return QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]));
    case 2:
        return QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]));
    case 3:
        return QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]),
                                         Q_ARG(QVariant, a[2]));
    case 4:
        return QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]),
                                         Q_ARG(QVariant, a[2]), Q_ARG(QVariant, a[3]));
    // Six arguments is the shape of updateTableData: times, texts, two advice lists, categories
    // and counts.
    case 6:
        return QMetaObject::invokeMethod(target, function, Q_ARG(QVariant, a[0]), Q_ARG(QVariant, a[1]),
                                         Q_ARG(QVariant, a[2]), Q_ARG(QVariant, a[3]), Q_ARG(QVariant, a[4]),
                                         Q_ARG(QVariant, a[5]));
    // Five arguments, or more than six, end here: the call is reported as failed rather than made
    // with arguments missing.
    default:
        return false;
    }
}

// One list argument (a braced list alone would be taken as the argument list).
QVariantList one(const QVariantList& list)
{
    // call(x, "f", {100, 1}) passes two arguments, 100 and 1. call(x, "f", one({100, 1})) passes a
    // single argument, the list holding both. The explicit QVariant is what keeps the inner list
    // whole instead of letting it be copied as the outer one.
    return {QVariant(list)};
}

// A button's click as the user makes it: its clicked() signal.
bool click(QObject* button)
{
    // Emitting the signal by name runs the button's handler directly, with no pointer event, no
    // hit test and no look at the enabled state. A test that depends on the button being visible
    // or enabled checks that property itself; clickRow() is the way to click through real event
    // delivery.
    return button && QMetaObject::invokeMethod(button, "clicked");
}

// Works for items and for popups or dialogs alike. A null object counts as not shown.
bool isShown(QObject* object)
{
    // For an item, isVisible() is the effective state: false as soon as an ancestor is hidden,
    // even if the item's own flag was never touched.
    if (auto* item = qobject_cast<QQuickItem*>(object))
        return item->isVisible();
    // Popups, dialogs and windows are not QQuickItems, so their state is read through the property
    // system.
    return object && object->property("visible").toBool();
}

// The visible items inside `item` that stick out of `frame` at its sides, by
// more than a pixel, as "<class> <objectName>: <x> .. <right> of <frame width>".
// A bare item with nothing inside (a view's spare item) draws nothing and is left out.
void collectOverflow(QQuickItem* item, QQuickItem* frame, QStringList& out)
{
    // childItems() follows the visual tree, which includes delegates and content that a layout or
    // view has reparented; the QObject children would miss these.
    for (QQuickItem* child : item->childItems()) {
        // A hidden child or one without width is skipped together with everything inside it.
        if (!child->isVisible() || child->width() <= 0)
            continue;
        // The class name must be exactly QQuickItem. A Text, a Rectangle or a type defined in QML
        // has another class name and is measured even when it has no children.
        const bool drawsNothing = qstrcmp(child->metaObject()->className(), "QQuickItem") == 0 &&
                                  child->childItems().isEmpty();
        // The box is expressed in the coordinates of the frame, so the check holds at any depth
        // and after any offset or scaling in between.
        const QRectF box = child->mapRectToItem(frame, QRectF(0, 0, child->width(), child->height()));
        // With a frame 400 wide, a child spanning 10 to 401 passes and one reaching 401.5 is
        // reported; on the left, -1 passes and -1.5 does not. The pixel of slack absorbs
        // fractional layout positions. Heights are not looked at, since pages may scroll
        // vertically.
        if (!drawsNothing && (box.left() < -1 || box.right() > frame->width() + 1))
            out << QStringLiteral("%1 %2: %3 .. %4 of %5")
                       .arg(QString::fromLatin1(child->metaObject()->className()), child->objectName())
                       .arg(box.left())
                       .arg(box.right())
                       .arg(frame->width());
        // The descent goes on with the same frame, also below a child already reported, so every
        // offender is measured against the outer box rather than against its direct parent.
        collectOverflow(child, frame, out);
    }
}

// The visible buttons below `item` that the user can neither see whole nor bring into
// view with a scroll bar that shows, as "<text>: <why>". A button counts as seen when
// it lies within the window and within every clipping item above it; one that does not
// counts as reachable when a view above it scrolls (its content holds the button) and
// that view's vertical scroll bar is shown, its handle drawn without a scroll first.
// No button lies under a shown scroll bar (`bars`, scene rectangles).
bool isShownBar(QQuickItem* bar)
{
    // The scroll bar's C++ class is private to Qt Quick Controls, so it is recognised by class
    // name and read through its properties. Horizontal bars are ruled out, as the callers reason
    // about vertical scrolling alone.
    if (!bar->inherits("QQuickScrollBar") || bar->property("orientation").toInt() != Qt::Vertical || !bar->isVisible())
        return false;
    // The bar's handle is what shows; a bar shown only while scrolled keeps it clear.
    auto* handle = bar->property("contentItem").value<QQuickItem*>();
    // An item faded to opacity 0 still reports itself as visible, so both the handle's and the
    // bar's opacity are tested as well. A bar that fades out when idle therefore counts as not
    // shown.
    return handle && handle->isVisible() && handle->opacity() > 0 && bar->opacity() > 0;
}

// The scene rectangles of the vertical scroll bars shown below `item`.
void collectShownBars(QQuickItem* item, QList<QRectF>& out)
{
    // Walks the visual tree and stops at each shown bar, as nothing of interest lies inside one.
    for (QQuickItem* child : item->childItems()) {
        // Scene coordinates make the rectangles comparable with the button boxes that
        // collectUnreachableButtons() maps to the scene too.
        if (isShownBar(child))
            out << child->mapRectToScene(QRectF(0, 0, child->width(), child->height()));
        else if (child->isVisible())
            collectShownBars(child, out);
    }
}

// Makes two separate checks on each visible button: whether a shown bar covers it, and whether it
// is cut off without a way to scroll to it. `bars` has to be gathered by collectShownBars() from
// the same layout state, right before this call; rectangles from before a relayout would be
// compared with buttons that have moved.
void collectUnreachableButtons(QQuickItem* item, QStringList& out, const QList<QRectF>& bars)
{
    for (QQuickItem* child : item->childItems()) {
        // A hidden item hides its whole subtree, so buttons of a tab or page that is not current
        // are not judged.
        if (!child->isVisible())
            continue;
        // The search goes down until it meets a button and does not look inside it; a button's own
        // content is part of the button.
        if (!child->inherits("QQuickAbstractButton")) {
            collectUnreachableButtons(child, out, bars);
            continue;
        }
        // The whole button in scene coordinates, the common ground for the bars, the window and
        // the clipping ancestors below.
        const QRectF box = child->mapRectToScene(QRectF(0, 0, child->width(), child->height()));
        // A button under two bars is listed twice, and one that is covered is still checked for
        // being cut afterwards.
        for (const QRectF& bar : bars) {
            // The button is shrunk by a pixel on each side first, so touching is allowed. For a
            // button ending at x = 100, a bar beginning at 99 is accepted and one beginning at 98
            // is reported.
            if (bar.intersects(box.adjusted(1, 1, -1, -1)))
                out << child->property("text").toString() + QStringLiteral(": under a scroll bar");
        }
        // Starts as the whole window and is narrowed by each clipping ancestor; what remains is
        // the part of the scene where this button could be drawn.
        QRectF seen(QPointF(0, 0), QSizeF(child->window()->width(), child->window()->height()));
        QQuickItem* scroller = nullptr;
        // The walk goes up to the root of the window even after a scrolling view is found, because
        // an outer item may clip further.
        for (QQuickItem* above = child->parentItem(); above; above = above->parentItem()) {
            // Items that do not clip are passed over, since their children are drawn outside them
            // as well.
            if (above->clip())
                seen &= above->mapRectToScene(QRectF(0, 0, above->width(), above->height()));
            // Keeps the nearest scrolling view. List and table views count too, as they inherit
            // Flickable.
            if (!scroller && above->inherits("QQuickFlickable"))
                scroller = above;
        }
        // The visible area is widened by a pixel, so rounding at an edge does not turn a fully
        // drawn button into a cut one.
        if (seen.adjusted(-1, -1, 1, 1).contains(box))
            continue;
        const QString name = child->property("text").toString();
        // The button is cut and no ancestor scrolls, so there is no way for the user to reach the
        // rest of it.
        if (!scroller) {
            out << name + QStringLiteral(": cut, nothing scrolls");
            continue;
        }
        // The scroll bar of the view is a child of the view or of the ScrollView around it.
        bool barShown = false;
        // A view without a parent item contributes an empty list. One shown bar in either holder
        // is enough.
        for (QQuickItem* holder : {scroller, scroller->parentItem()}) {
            for (QQuickItem* bar : holder ? holder->childItems() : QList<QQuickItem*>{})
                barShown = barShown || isShownBar(bar);
        }
        // Positions relative to the content item do not change with scrolling, so the verdict is
        // the same wherever the view happens to stand.
        auto* content = scroller->property("contentItem").value<QQuickItem*>();
        const QRectF inContent = child->mapRectToItem(content, QRectF(0, 0, child->width(), child->height()));
        // The button must end within the scrollable height and fit the viewport as a whole. With
        // contentHeight 900 and a view 400 high, a 36 px button ending at 880 is reachable; one
        // ending at 905 is not. Without a content item the mapping above would be to the scene,
        // hence the null check.
        const bool scrollsTo = content && inContent.bottom() <= scroller->property("contentHeight").toReal() + 1 &&
                               inContent.height() <= scroller->height();
        // With a shown bar the content is too short or the button too tall; without one, the
        // missing bar is reported, whatever the content height says.
        if (!barShown || !scrollsTo)
            out << name + (barShown ? QStringLiteral(": beyond what its view scrolls")
                                    : QStringLiteral(": cut, and no scroll bar shows"));
    }
}

// An item by object name in the visual tree below `item` (Repeater delegates
// are not QObject children of the scene).
QQuickItem* findItem(QQuickItem* item, const QString& name)
{
    // Lets callers pass the result of a failed cast or an earlier failed search straight in.
    if (!item)
        return nullptr;
    // The item itself is tested before its children and the search is depth first, so the first
    // match in visual order is returned when a name occurs more than once, as it does for the
    // parts of a delegate. Searching below one row keeps such names apart.
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// Every button's text in the scene (buttons of closed dialogs and popups included).
QStringList buttonTexts(QObject* root)
{
    QStringList texts;
    // findChildren follows QObject ownership, which reaches the contents of closed dialogs that
    // have no place in the visual tree yet. Items made by a Repeater are outside this search.
    for (QObject* object : root->findChildren<QObject*>()) {
        if (object->inherits("QQuickAbstractButton"))
            texts << object->property("text").toString();
    }
    return texts;
}

// The fixed part is the same for every receipt and the number fills the last six digits: 42 gives
// a key ending in 401900000042. The search tests lean on these digits, for instance on the fixed
// part ending in two zeros, so changing the prefix changes what they should find.
QString receiptKey(int number)
{
    return QStringLiteral("CFe352612123456780001995990000401900%1").arg(number, 6, 10, QLatin1Char('0'));
}

// A row as the program hands it: number, date and time, SEFAZ text, key, outcome, cancelled.
QVariantList receiptRow(int number, const QString& text, const QString& outcome = QStringLiteral("autorizado"),
                        bool cancelled = false)
{
    // Each entry is a string, the cancelled flag included. The minute comes from the last digit of
    // the number: 44 gives 10:44:00, and 42 and 1042 share 10:42:00, so the time does not identify
    // a row; the number and the key do.
    return {QString::number(number), QStringLiteral("17/12/2026 10:4%1:00").arg(number % 10), text,
            receiptKey(number), outcome, cancelled ? QStringLiteral("1") : QStringLiteral("0")};
}

// Texts that run out of their box (no wrap) or are cut short by their elision,
// and neighbours of a row layout that overlap, below `item`.
void collectCollisions(QQuickItem* item, QStringList& out)
{
    // A transparent item is passed over with its subtree, just like a hidden one.
    if (!item->isVisible() || item->opacity() == 0)
        return;
    // Labels are covered as well, since they inherit Text. One without width has not been given a
    // box.
    if (item->inherits("QQuickText") && item->width() > 0) {
        // Text sets this property when elision or a line limit leaves part of the string out, so
        // it is true only after the item has been laid out.
        if (item->property("truncated").toBool())
            out << QStringLiteral("text \"%1\" is cut").arg(item->property("text").toString().left(40));
        const bool cut = item->property("elide").toInt() != 0 || item->property("wrapMode").toInt() != 0;
        if (!cut && item->implicitWidth() > item->width() + 1)
            out << QStringLiteral("text \"%1\" needs %2 px, has %3")
                       .arg(item->property("text").toString().left(40))
                       .arg(item->implicitWidth())
                       .arg(item->width());
    }
    // Overlap is tested for row layouts alone; in other containers items may lie on one another on
    // purpose.
    if (item->inherits("QQuickRowLayout")) {
        QList<QQuickItem*> shown;
        for (QQuickItem* child : item->childItems()) {
            // A hidden or empty child takes no place in the row and would otherwise count as a
            // neighbour.
            if (child->isVisible() && child->width() > 0)
                shown << child;
        }
        // childItems() is in stacking order, not in order of position, so the row is sorted from
        // left to right before neighbours are compared.
        std::sort(shown.begin(), shown.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
        for (int i = 1; i < shown.size(); ++i) {
            // Siblings share one coordinate system, so x and width compare directly. An item at 0
            // that is 100 wide may be followed by one at 99, but one at 98 is reported.
            if (shown.at(i - 1)->x() + shown.at(i - 1)->width() > shown.at(i)->x() + 1)
                out << QStringLiteral("%1 overlaps %2 in a row")
                           .arg(QString::fromLatin1(shown.at(i - 1)->metaObject()->className()),
                                QString::fromLatin1(shown.at(i)->metaObject()->className()));
        }
    }
    // Every child is visited, including those of a row just checked, as rows are nested in rows.
    for (QQuickItem* child : item->childItems())
        collectCollisions(child, out);
}

} // namespace

// Each test function, and each row of a data-driven one, gets a scene of its own: init() loads it
// and cleanup() drops it and turns a warning collected on the way into a failure. Nothing done to
// the scene by one test is seen by the next, though the clipboard is shared by them all. The
// helpers play two parts: the user, who types and clicks, and the program, which calls the scene's
// functions and answers its signals.
class ProductSceneTest : public QObject {
    Q_OBJECT

private:
    // Valid between init() and cleanup(), while m_scene holds the loaded scene.
    QObject* root() const { return m_scene->root(); }
    // Searches the whole ownership tree and returns null when the name is not there. The three
    // credential popups use the same names for their inner buttons, so those are looked up with
    // findChild on the popup instead.
    QObject* named(const QString& name) const { return root()->findChild<QObject*>(name); }
    QObject* networkField(int index) const
    {
        // The fields are looked up in the visual tree by their position in the value list, the
        // same index that setValue, networkResult and the `refused` property use.
        return findItem(qobject_cast<QQuickWindow*>(root())->contentItem(), QStringLiteral("networkField%1").arg(index));
    }
    // Opens the technician's area the way the program does after a right password, without going
    // through the password form. Opening it makes the panel on show ask for its data, so a test
    // that counts these requests creates its spy before calling this.
    void unlockAdmin()
    {
        // The link to the service has to be up first, because the area locks when that link goes
        // down.
        call(root(), "trigger_icon_status", {0, 1});
        // 1 is the answer for a right password and 0 the one for a wrong password.
        call(named(QStringLiteral("PasswordRequester")), "_response_status", {1});
        // Page 3 is the technician's page; without it the area would be unlocked but not shown.
        root()->setProperty("currentPage", 3);
    }
    QVariantList configValues(const QString& code)
    {
        // Sixteen values in the order in which the service sends them and the form sends them
        // back. Position 0 is the receipt limit and position 14 the activation code; the tests
        // rely on these two positions.
        return {100, 1, 5, 0, 200, 1, 30, 1, 1, 0, 7, 1, 10, 1, code, 0};
    }

    // Keyboard focus and key events need an active window, not merely a visible one. Returns null
    // if the window does not become active in the time Qt Test allows, and callers check for that.
    QQuickWindow* shownWindow()
    {
        auto* window = qobject_cast<QQuickWindow*>(root());
        window->show();
        window->requestActivate();
        return QTest::qWaitForWindowActive(window) ? window : nullptr;
    }
    // A left click in the middle of receipt row `index`, as the user makes it.
    bool clickRow(int index)
    {
        // The row is looked up only after the window is active, since the list creates its
        // delegates when it is laid out.
        QQuickWindow* window = shownWindow();
        QQuickItem* row = window ? findItem(window->contentItem(), QStringLiteral("cupomRow%1").arg(index)) : nullptr;
        if (!row)
            return false;
        // Unlike click(), this sends a real mouse event to the window, so the row has to lie where
        // the pointer lands for the click to reach it. Scene coordinates are window coordinates
        // here.
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
        // True means the click was sent; whether the row was chosen is for the caller to check.
        return true;
    }
    // Hands the receipt table to the scene: `numbers` newest first, all in one list.
    bool setReceipts(const QList<int>& numbers)
    {
        QVariantList rows;
        // Wrapping each row in a QVariant appends it as one element. Appending the bare list would
        // pour its six entries into `rows`.
        for (int number : numbers)
            rows << QVariant(receiptRow(number, QStringLiteral("100 - Autorizado o uso do CF-e")));
        // The arguments are all receipts, those in process and those processed. Every row is
        // handed over as processed, so the middle list stays empty.
        return call(named(QStringLiteral("CupomManager")), "setTableContent",
                    {QVariant(rows), QVariant(QVariantList{}), QVariant(rows)});
    }
    // The scene's clock stopped at `ms` (since the epoch).
    void setClock(double ms)
    {
        // Builds a JavaScript function that returns a fixed number, which the scene calls in place
        // of its own time source. The format 'f' with no decimals writes 1.8e12 as 1800000000000.
        // Advancing the clock is another call with a larger number, so the long waits are tested
        // without sleeping.
        const QJSValue clock =
            m_scene->engine().evaluate(QStringLiteral("(function() { return %1; })").arg(ms, 0, 'f', 0));
        // A failing QVERIFY in a helper ends the helper, not the test that called it; the test is
        // still recorded as failed.
        QVERIFY(root()->setProperty("clock", QVariant::fromValue(clock)));
    }
    // Sends the typed administrator password, as the "Entrar" button does.
    bool sendPassword()
    {
        // The text does not matter to the outcome: whether a password is right or wrong is decided
        // by the answer the test hands to _response_status afterwards.
        named(QStringLiteral("adminPasswordField"))->setProperty("text", QStringLiteral("errada-1"));
        // True when the panel has gone into its waiting state, that is, when a request is on its
        // way and not yet answered.
        return click(named(QStringLiteral("adminPasswordButton"))) &&
               named(QStringLiteral("passwordPanel"))->property("loading").toBool();
    }
    // Sends and answers `count` wrong passwords in turn. Each one is answered before the next is
    // sent, because the panel waits for an answer in between. Stops with false at the first step
    // that does not work.
    bool wrongPasswords(int count)
    {
        for (int i = 0; i < count; ++i) {
            if (!sendPassword() || !call(named(QStringLiteral("PasswordRequester")), "_response_status", {0}))
                return false;
        }
        return true;
    }
    QString passwordMessage() const
    {
        return named(QStringLiteral("adminPasswordMessage"))->property("text").toString();
    }
    // The field shows the key of the chosen receipt, so this is how the tests ask which receipt is
    // chosen.
    QString shownKey() const { return named(QStringLiteral("cupomKeyField"))->property("text").toString(); }

    // Declared before the scene, so it is destroyed after it, also when cleanup() does not get to
    // run.
    std::unique_ptr<scenekit::WarningCatcher> m_catcher;
    std::unique_ptr<scenekit::Scene> m_scene;

private slots:
    void init()
    {
        // The catcher comes first, so warnings given while the scene loads are collected too.
        m_catcher = std::make_unique<scenekit::WarningCatcher>();
        m_scene = std::make_unique<scenekit::Scene>(QStringLiteral(ORVANE_TRAY_SCENE));
        // Everything in the tests goes through root(), so a scene that failed to load ends the
        // test here.
        QVERIFY2(m_scene->root(), "the scene did not load");
    }

    // Runs after every test and every data row, which makes freedom from warnings a condition of
    // all of them and not just of the loading test.
    void cleanup()
    {
        // The scene goes first, while the catcher still listens: bindings that touch objects
        // already destroyed give their warnings during teardown.
        m_scene.reset();
        const QStringList warnings = m_catcher->warnings();
        m_catcher.reset();
        // Checked last, since a failing QVERIFY returns at once and would leave the catcher in
        // place for the next test.
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
    }

    void loadsAsOneWindowWithoutWarnings()
    {
        QCOMPARE(m_scene->engine().rootObjects().size(), 1);
        QVERIFY(qobject_cast<QQuickWindow*>(root()));
        // Checked before teardown as well, so that a warning from loading shows up as this test's
        // own failure.
        QVERIFY2(m_catcher->warnings().isEmpty(), qPrintable(m_catcher->warnings().join(QLatin1Char('\n'))));
    }

    void holdsTheWholeContract()
    {
        // The lists of what the scene must hold live in scenecontract. All missing entries are
        // joined into one message, so a single run shows the whole gap.
        const QStringList missing = scenecontract::missingFromScene(root());
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        // A name that occurs twice would make named() pick one of them by tree order, so each has
        // to be unique.
        for (const QString& name : scenecontract::namedObjects())
            QCOMPARE(root()->findChildren<QObject*>(name).size(), 1);
    }

    // The rows pair a window size with the size class the program would send along. Class 12 is
    // the one the scene starts with in effect: the last check of the test expects its unit
    // unchanged or larger, and a smaller unit for the classes below it.
    void startupSizesTheWindow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("sizeClass");
        QTest::newRow("large screen") << 1276 << 695 << 12;
        QTest::newRow("1024x768") << 1024 << 768 << 11;
        QTest::newRow("1024x600") << 1024 << 600 << 9;
        QTest::newRow("smallest") << 800 << 600 << 8;
    }
    void startupSizesTheWindow()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, sizeClass);
        // Read before startup() runs, as the unit of the scene as loaded is the reference for the
        // last check.
        const double largeUnit = root()->property("u").toDouble();
        // The settings travel as one list. Position 1 is the receipt limit, checked below as
        // maxIntern, and positions 2 to 4 are the width, the height and the size class.
        QVERIFY(call(root(), "startup", one({0, 250, width, height, sizeClass, 1920, 1080, 1})));
        auto* window = qobject_cast<QQuickWindow*>(root());
        // The size asked for, within the screen's available area with room for
        // the frame and the title bar; placed inside that area.
        const QRect available = QGuiApplication::primaryScreen()->availableVirtualGeometry();
        const int titleBar = root()->property("titleBarHeight").toInt();
        const int frame = root()->property("frameMargin").toInt();
        // Guards the arithmetic below: with margins of zero, the checks on the position would say
        // nothing about the frame and title bar.
        QVERIFY(titleBar >= 24 && frame >= 2);
        // With 1024 px available and a frame of 4 px on each side, a request for 1276 gives 1016,
        // while a request for 800 stays 800. The minimum size wins over both, even when the screen
        // is smaller than that.
        QCOMPARE(window->width(), std::max(window->minimumWidth(), std::min(width, available.width() - 2 * frame)));
        // The height loses the title bar once and the frame once: the title bar stands at the top
        // in place of a frame there.
        QCOMPARE(window->height(),
                 std::max(window->minimumHeight(), std::min(height, available.height() - titleBar - frame)));
        // A window held at its minimum size may be wider than the screen, and then no position can
        // keep both edges inside. The same goes for the height below.
        if (window->width() < available.width()) {
            QVERIFY(window->x() >= frame);
            QVERIFY(window->x() + window->width() + frame <= available.width());
        }
        if (window->height() + titleBar < available.height()) {
            QVERIFY(window->y() >= titleBar);
            QVERIFY(window->y() + window->height() + frame <= available.height());
        }
        QCOMPARE(root()->property("maxIntern").toInt(), 250);
        // Comparing two booleans covers both directions: a class below 12 has to shrink the unit,
        // and class 12 must not.
        QCOMPARE(root()->property("u").toDouble() < largeUnit, sizeClass < 12);
    }

    // Each popup is closed in the three ways it can be: at once by the program, by the program
    // after the message has been held for a while, and by the user's button. The program counts on
    // exactly one report for each close, so a missing one and a doubled one are both failures.
    void credentialPopupReportsEachCloseOnce_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("popup");
        QTest::addColumn<QByteArray>("close"); // a root function, or "user" for the popup's own button
        QTest::addColumn<int>("closes");
        QTest::newRow("CNPJ accepted")
            << QByteArray("requestCNPJ") << "cnpjPopup" << QByteArray("closeCNPJRequest") << 1;
        QTest::newRow("CNPJ after message")
            << QByteArray("requestCNPJ") << "cnpjPopup" << QByteArray("sleepAndCloseCNPJRequest") << 1;
        QTest::newRow("CNPJ by user") << QByteArray("requestCNPJ") << "cnpjPopup" << QByteArray("user") << 1;
        QTest::newRow("code accepted")
            << QByteArray("requestUAC") << "uacPopup" << QByteArray("closeUACRequest") << 1;
        QTest::newRow("code after message")
            << QByteArray("requestUAC") << "uacPopup" << QByteArray("sleepAndCloseUACRequest") << 1;
        QTest::newRow("code by user") << QByteArray("requestUAC") << "uacPopup" << QByteArray("user") << 1;
        QTest::newRow("both accepted")
            << QByteArray("requestUACCNPJ") << "uacCnpjPopup" << QByteArray("closeUACCNPJ") << 1;
        QTest::newRow("both after message") << QByteArray("requestUACCNPJ") << "uacCnpjPopup"
                                            << QByteArray("sleepAndCloseUACCNPJRequest") << 1;
        QTest::newRow("both by user")
            << QByteArray("requestUACCNPJ") << "uacCnpjPopup" << QByteArray("user") << 1;
        // Closing a popup that was never opened is no close, so nothing is reported.
        QTest::newRow("closed while not open")
            << QByteArray() << "cnpjPopup" << QByteArray("closeCNPJRequest") << 0;
    }
    void credentialPopupReportsEachCloseOnce()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, popup);
        QFETCH(QByteArray, close);
        QFETCH(int, closes);
        // Shortens the time a message is held, so the sleepAndClose rows finish quickly and well
        // within the wait below.
        root()->setProperty("messageHoldMs", 20);
        QObject* popupObject = named(popup);
        QVERIFY(popupObject);
        // The signal is declared in QML and has no C++ member to point to, so the spy takes it by
        // its text signature.
        QSignalSpy closed(root(), SIGNAL(credentialPopupClosed()));

        if (!open.isEmpty()) {
            QVERIFY(call(root(), open.constData()));
            QVERIFY(isShown(popupObject));
        }
        // The button is searched within the popup, since each popup has one of this name.
        if (close == "user")
            QVERIFY(click(popupObject->findChild<QObject*>(QStringLiteral("popupCloseButton"))));
        else
            QVERIFY(call(root(), close.constData()));
        // The held closes come after a delay, so the count is polled. In the row that expects 0
        // this passes at once, and the fixed wait below is what gives a wrong report time to
        // arrive.
        QTRY_COMPARE(closed.count(), closes);
        QVERIFY(!isShown(popupObject));
        QTest::qWait(100); // a second report would come from a late hold timer
        QCOMPARE(closed.count(), closes);
    }

    // A close asked for with a delay, then made at once, leaves a timer behind. If that timer
    // still acted, it would close the popup opened next, perhaps while the user is typing in it.
    void holdTimerSparesAReopenedPopup()
    {
        root()->setProperty("messageHoldMs", 30);
        QObject* popup = named(QStringLiteral("cnpjPopup"));
        QSignalSpy closed(root(), SIGNAL(credentialPopupClosed()));
        call(root(), "requestCNPJ");
        call(root(), "sleepAndCloseCNPJRequest");
        call(root(), "closeCNPJRequest");
        // The direct close has reported; from here on the count must not move.
        QCOMPARE(closed.count(), 1);
        call(root(), "requestCNPJ");
        // Well beyond the 30 ms hold, so a timer left from the first opening would have fired by
        // now.
        QTest::qWait(200);
        QVERIFY(isShown(popup));
        QCOMPARE(closed.count(), 1);
    }

    void cnpjPopupShowsTheAnswerAndStopsLoading()
    {
        QObject* popup = named(QStringLiteral("cnpjPopup"));
        QObject* handler = named(QStringLiteral("CNPJHandler"));
        QSignalSpy validate(handler, SIGNAL(validateCNPJ(QString)));
        call(root(), "requestCNPJ");
        // The spaces around the text are expected to go and the hyphen inside to stay: what is
        // sent is 12-345.
        named(QStringLiteral("cnpjField"))->setProperty("text", QStringLiteral(" 12-345 "));
        QVERIFY(click(popup->findChild<QObject*>(QStringLiteral("popupSubmitButton"))));
        QCOMPARE(validate.count(), 1);
        QCOMPARE(validate.at(0).at(0).toString(), QStringLiteral("12-345"));
        // From the submit until an answer the popup waits; the program's calls below end that.
        QVERIFY(popup->property("loading").toBool());

        // The same order as the program's refusal: the text first, then the end of the wait. The
        // popup stays open so that the user can correct the entry.
        call(handler, "setMessage", {QStringLiteral("CNPJ Inválido")});
        call(handler, "stopLoading");
        QVERIFY(!popup->property("loading").toBool());
        QCOMPARE(popup->property("message").toString(), QStringLiteral("CNPJ Inválido"));
        QVERIFY(isShown(popup));

        // Opened again: a clean form.
        call(root(), "closeCNPJRequest");
        // Nothing of the earlier attempt may be left over, neither the message nor the text typed.
        call(root(), "requestCNPJ");
        QCOMPARE(popup->property("message").toString(), QString());
        QCOMPARE(named(QStringLiteral("cnpjField"))->property("text").toString(), QString());
    }

    // One row per popup, each with its own handler object. The combined popup needs both of its
    // fields filled before it sends anything.
    void popupMessageEndsTheWait_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("popup");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QStringList>("fields"); // filled before the submit
        QTest::newRow("CNPJ") << QByteArray("requestCNPJ") << "cnpjPopup"
                              << "CNPJHandler" << QStringList{"cnpjField"};
        QTest::newRow("code") << QByteArray("requestUAC") << "uacPopup"
                              << "UACHandler" << QStringList{"uacField"};
        QTest::newRow("both") << QByteArray("requestUACCNPJ") << "uacCnpjPopup"
                              << "UACCNPJRequester" << QStringList{"bothCnpjField", "bothUacField"};
    }
    void popupMessageEndsTheWait()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, popup);
        QFETCH(QString, handler);
        QFETCH(QStringList, fields);
        QObject* popupObject = named(popup);
        QVERIFY(call(root(), open.constData()));
        // The same digits go into every field, the activation code included; the answer is made up
        // by the test, so only the fields being filled matters.
        for (const QString& field : fields)
            named(field)->setProperty("text", QStringLiteral("11222333000181"));
        QVERIFY(click(popupObject->findChild<QObject*>(QStringLiteral("popupSubmitButton"))));
        QVERIFY(popupObject->property("loading").toBool());
        // A message with no close after it (a refusal before anything was sent).
        QVERIFY(call(named(handler), "setMessage", {QStringLiteral("Texto da resposta")}));
        // The message alone has to end the wait. If it took stopLoading as well, a refusal without
        // it would leave the popup waiting with its button disabled.
        QVERIFY(!popupObject->property("loading").toBool());
        QCOMPARE(popupObject->property("message").toString(), QStringLiteral("Texto da resposta"));
        QVERIFY(isShown(popupObject));
        // Ending the wait has to give the button back, so the user can try again without reopening
        // the popup.
        QVERIFY(popupObject->findChild<QObject*>(QStringLiteral("popupSubmitButton"))
                    ->property("enabled")
                    .toBool());
    }

    // The receiving slot takes numbers for the kind and the gateway switch, so the index of the
    // box and the state of the check box have to arrive as integers, and the texts exactly as
    // typed.
    void combinedPopupSendsNumbersForKindAndGateway()
    {
        QObject* requester = named(QStringLiteral("UACCNPJRequester"));
        QSignalSpy request(requester, SIGNAL(requestValidation(QString, QString, int, int, QString)));
        call(root(), "requestUACCNPJ");
        named(QStringLiteral("bothCnpjField"))->setProperty("text", QStringLiteral("11.222.333/0001-81"));
        // The ampersand is there to show that the code passes through without being escaped or
        // cut.
        named(QStringLiteral("bothUacField"))->setProperty("text", QStringLiteral("a&b"));
        named(QStringLiteral("bothKind"))->setProperty("currentIndex", 1);
        named(QStringLiteral("bothGateway"))->setProperty("checked", true);
        named(QStringLiteral("bothGatewayField"))->setProperty("text", QStringLiteral("10.0.0.1"));
        QVERIFY(click(
            named(QStringLiteral("uacCnpjPopup"))->findChild<QObject*>(QStringLiteral("popupSubmitButton"))));
        QCOMPARE(request.count(), 1);
        // A spy entry is the list of the signal's arguments, so one comparison checks the order,
        // the values and the switch arriving as 1.
        QCOMPARE(request.at(0), (QVariantList{QStringLiteral("11.222.333/0001-81"), QStringLiteral("a&b"), 1,
                                              1, QStringLiteral("10.0.0.1")}));
    }

    // Icon 0 is the link to the service and icon 1 the link to the cloud. Only the loss of the
    // first one locks the area, and its return does not unlock it: the password has to be given
    // again.
    void adminAreaFollowsPasswordAndServiceLink_data()
    {
        QTest::addColumn<QStringList>("steps"); // "password:<n>" or "icon:<icon>,<status>"
        QTest::addColumn<bool>("unlocked");
        QTest::newRow("locked at start") << QStringList() << false;
        QTest::newRow("right password") << QStringList{"password:1"} << true;
        QTest::newRow("wrong password") << QStringList{"password:0"} << false;
        QTest::newRow("service link lost") << QStringList{"password:1", "icon:0,0"} << false;
        QTest::newRow("cloud link lost") << QStringList{"password:1", "icon:1,0"} << true;
        QTest::newRow("service link up again") << QStringList{"password:1", "icon:0,1"} << true;
        QTest::newRow("lost, then up") << QStringList{"password:1", "icon:0,0", "icon:0,1"} << false;
    }
    void adminAreaFollowsPasswordAndServiceLink()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, unlocked);
        QObject* requester = named(QStringLiteral("PasswordRequester"));
        // The link is up and the page is shown before the steps, so each row starts from the same
        // point and differs only in its steps.
        call(root(), "trigger_icon_status", {0, 1});
        root()->setProperty("currentPage", 3);
        for (const QString& step : steps) {
            // "icon:0,1" leaves "0,1" after the colon and gives the parts 0 and 1; "password:1"
            // gives the single part 1.
            const QStringList parts = step.section(QLatin1Char(':'), 1).split(QLatin1Char(','));
            if (step.startsWith(QLatin1String("password")))
                QVERIFY(call(requester, "_response_status", {parts.at(0).toInt()}));
            else
                QVERIFY(call(root(), "trigger_icon_status", {parts.at(0).toInt(), parts.at(1).toInt()}));
        }
        // The flag and the two panels must agree: at any time either the area or the password
        // panel is shown, never both or neither.
        QCOMPARE(root()->property("adminUnlocked").toBool(), unlocked);
        QCOMPARE(isShown(named(QStringLiteral("adminArea"))), unlocked);
        QCOMPARE(isShown(named(QStringLiteral("passwordPanel"))), !unlocked);
    }

    // The scene counts wrong answers and tells the user what comes next: a plain refusal, a
    // warning as the limit draws near, and the wait once the service has closed the link. The rows
    // differ in how many answers came and in whether a password was on its way when the link
    // dropped.
    void wrongPasswordsAreToldWithTheWait_data()
    {
        QTest::addColumn<int>("wrong");      // wrong answers in a row
        QTest::addColumn<QString>("then");   // "" nothing, "drop" the link drops, "pending drop" with a password sent
        QTest::addColumn<QString>("shown");  // the panel's message starts so
        QTest::addColumn<QString>("also");   // and holds this too
        QTest::newRow("one wrong") << 1 << "" << "Senha incorreta. Tente novamente." << "";
        QTest::newRow("three wrong") << 3 << "" << "Senha incorreta. Tente novamente. Depois de mais duas"
                                     << "encerra a conexão";
        QTest::newRow("four wrong") << 4 << "" << "Senha incorreta. Mais uma senha errada e o serviço encerra a conexão"
                                    << "só depois de 8 segundos.";
        // Four wrong answers and a fifth password that is cut off by the drop: the drop is taken
        // as the answer to the fifth, and the wait is announced.
        QTest::newRow("the fifth closes the link")
            << 4 << "pending drop" << "Muitas tentativas com senha errada. Tente de novo em 8 segundos." << "";
        // Three answers and a fourth password pending stay below the limit, so the drop is told as
        // an ordinary loss of the link.
        QTest::newRow("a drop after three") << 3 << "pending drop" << "Sem conexão com o serviço" << "";
        // Four wrong answers but nothing sent: the drop cannot be an answer to a password, so it
        // is an ordinary loss as well.
        QTest::newRow("a drop with nothing sent") << 4 << "drop" << "Sem conexão com o serviço" << "";
    }
    void wrongPasswordsAreToldWithTheWait()
    {
        QFETCH(int, wrong);
        QFETCH(QString, then);
        QFETCH(QString, shown);
        QFETCH(QString, also);
        // The clock stands still, so the seconds in the message are exact however long the test
        // runs.
        setClock(1.8e12);
        call(root(), "trigger_icon_status", {0, 1});
        root()->setProperty("currentPage", 3);
        QVERIFY(wrongPasswords(wrong));
        // The password has to be on its way before the link drops; in the other order the drop
        // would find nothing pending.
        if (then == QLatin1String("pending drop"))
            QVERIFY(sendPassword());
        if (!then.isEmpty())
            QVERIFY(call(root(), "trigger_icon_status", {0, 0}));
        QVERIFY2(passwordMessage().startsWith(shown), qPrintable(passwordMessage()));
        // Every text contains the empty string, so rows with an empty `also` check only the
        // beginning.
        QVERIFY2(passwordMessage().contains(also), qPrintable(passwordMessage()));
        QVERIFY(isShown(named(QStringLiteral("adminPasswordMessage"))));
    }

    // Follows one long run of wrong passwords with the clock set by hand. The expected delays are
    // 2 seconds for the third try, 8 for the fifth and 32 for the seventh, which doubles with each
    // try. The scene does not measure them; it tells the user how long an answer may take.
    void waitAfterTooManyWrongPasswordsCountsDown()
    {
        const double start = 1.8e12;
        setClock(start);
        call(root(), "trigger_icon_status", {0, 1});
        root()->setProperty("currentPage", 3);
        // Two wrong answers are in; the password sent next is the third of the run.
        QVERIFY(wrongPasswords(2));
        // The service answers a third wrong one after two seconds.
        QVERIFY(sendPassword());
        QCOMPARE(named(QStringLiteral("adminPasswordChecking"))->property("text").toString(),
                 QStringLiteral("Aguardando o serviço: depois de senhas erradas ele demora mais a responder (até 2 segundos)."));
        QVERIFY(call(named(QStringLiteral("PasswordRequester")), "_response_status", {0}));
        // This is the fourth wrong answer. The fifth password is then sent and cut off by the
        // drop, which starts the wait of 8 seconds at `start`.
        QVERIFY(wrongPasswords(1));
        QVERIFY(sendPassword());
        QVERIFY(call(root(), "trigger_icon_status", {0, 0}));

        // The link back before the wait is over: still no try before its end.
        QVERIFY(call(root(), "trigger_icon_status", {0, 1}));
        // 2.5 of the 8 seconds have passed and 5.5 remain, shown as 6: the seconds are rounded up,
        // so the user is not told to try too early.
        setClock(start + 2500);
        QCOMPARE(passwordMessage(), QStringLiteral("Muitas tentativas com senha errada. Tente de novo em 6 segundos."));
        // Sending is still possible during the wait; the text beside it explains that the check
        // comes only once the remaining 6 seconds are over.
        QVERIFY(sendPassword());
        QCOMPARE(named(QStringLiteral("adminPasswordChecking"))->property("text").toString(),
                 QStringLiteral("Aguardando o serviço: por causa das senhas erradas, ele só verifica a senha daqui a "
                                "6 segundos."));
        // Another wrong answer, the sixth in a row, counting the one cut off by the drop.
        QVERIFY(call(named(QStringLiteral("PasswordRequester")), "_response_status", {0}));
        // After six wrong ones in a row, a seventh is answered after 32 seconds.
        setClock(start + 9000);
        // Nine seconds after the start the wait of eight is over, so the message goes back to the
        // plain refusal. The count of six remains.
        QVERIFY(passwordMessage().startsWith(QLatin1String("Senha incorreta.")));
        QVERIFY(sendPassword());
        QCOMPARE(named(QStringLiteral("adminPasswordChecking"))->property("text").toString(),
                 QStringLiteral("Aguardando o serviço: depois de senhas erradas ele demora mais a responder (até 32 segundos)."));
        // A right one ends the count; a quarter of an hour without a wrong one too.
        QVERIFY(call(named(QStringLiteral("PasswordRequester")), "_response_status", {1}));
        // A right password unlocks the area and sets the count back to zero.
        QVERIFY(root()->property("adminUnlocked").toBool());
        QCOMPARE(named(QStringLiteral("adminPage"))->property("wrongInARow").toInt(), 0);
        // Locking by hand brings the password panel back with the link still up, so a new run can
        // be counted.
        QVERIFY(click(named(QStringLiteral("lockButton"))));
        QVERIFY(wrongPasswords(4));
        // The four wrong answers came at start + 9000, so this is exactly a quarter of an hour
        // later. The next password counts as a first one and no delay is announced.
        setClock(start + 9000 + 15 * 60 * 1000);
        QVERIFY(sendPassword());
        QCOMPARE(named(QStringLiteral("adminPasswordChecking"))->property("text").toString(), QString());
    }

    // The password goes out unchanged as the signal's only argument, and the panel then waits for
    // _response_status. The second half covers an answer that can no longer come.
    void passwordEntrySendsTheTextAndWaits()
    {
        QObject* requester = named(QStringLiteral("PasswordRequester"));
        QSignalSpy validate(requester, SIGNAL(validate_password(QString)));
        call(root(), "trigger_icon_status", {0, 1});
        root()->setProperty("currentPage", 3);
        named(QStringLiteral("adminPasswordField"))->setProperty("text", QStringLiteral("s3nha"));
        QVERIFY(click(named(QStringLiteral("adminPasswordButton"))));
        QCOMPARE(validate.count(), 1);
        QCOMPARE(validate.at(0).at(0).toString(), QStringLiteral("s3nha"));
        QVERIFY(named(QStringLiteral("passwordPanel"))->property("loading").toBool());
        // The link drops before the answer: no longer waiting, still locked.
        call(root(), "trigger_icon_status", {0, 0});
        QVERIFY(!named(QStringLiteral("passwordPanel"))->property("loading").toBool());
        QVERIFY(!root()->property("adminUnlocked").toBool());
    }

    // The code is sensitive on a shared screen, so it is masked by default, shown only on demand,
    // and masked again whenever the area locks, also if it was revealed at that moment.
    void activationCodeStaysMasked()
    {
        unlockAdmin();
        call(named(QStringLiteral("DataManager")), "updateConfigData",
             one(configValues(QStringLiteral("CODE-2026"))));
        QObject* field = named(QStringLiteral("activationCodeField"));
        // The field does hold the full code; masking changes only what is displayed, and the code
        // is needed when the form is saved.
        QCOMPARE(field->property("text").toString(), QStringLiteral("CODE-2026"));
        QCOMPARE(field->property("echoMode").toInt(), 2); // TextInput.Password
        // displayText is what is actually drawn, so this checks the masking itself and not just
        // the mode.
        QVERIFY(!field->property("displayText").toString().contains(QLatin1String("CODE")));

        QObject* reveal = named(QStringLiteral("revealCodeButton"));
        QVERIFY(click(reveal));
        QCOMPARE(field->property("echoMode").toInt(), 0); // shown on demand

        call(root(), "trigger_icon_status", {0, 0});
        QCOMPARE(field->property("echoMode").toInt(), 2);
        // While the area is locked the code cannot be revealed either.
        QVERIFY(!reveal->property("enabled").toBool());
        unlockAdmin();
        QCOMPARE(field->property("echoMode").toInt(), 2); // a new unlock starts masked
    }

    // An empty entry leaves the value from the service as it is. 0 is below what the form accepts
    // as the receipt limit, and nothing may be sent then.
    void configWindowSendsSixteenValues_data()
    {
        QTest::addColumn<QString>("maxIntern"); // typed over the service's value
        QTest::addColumn<bool>("sent");
        QTest::newRow("as filled") << QString() << true;
        QTest::newRow("changed") << QStringLiteral("150") << true;
        QTest::newRow("below its bound") << QStringLiteral("0") << false;
    }
    void configWindowSendsSixteenValues()
    {
        QFETCH(QString, maxIntern);
        QFETCH(bool, sent);
        QObject* data = named(QStringLiteral("DataManager"));
        // Both spies exist before unlockAdmin(), as the request goes out while the area opens.
        QSignalSpy request(data, SIGNAL(request_config_data()));
        QSignalSpy update(data, SIGNAL(updateConfig(QVariant)));
        unlockAdmin();
        QCOMPARE(request.count(), 1); // the window asks for the values when it opens
        // The program's answer fills the form; the values sent on saving are expected to be these,
        // apart from the one typed over.
        call(data, "updateConfigData", one(configValues(QStringLiteral("CODE-2026"))));
        if (!maxIntern.isEmpty())
            named(QStringLiteral("maxInternField"))->setProperty("text", maxIntern);
        QVERIFY(click(named(QStringLiteral("configSaveButton"))));
        // A refused entry stops the whole form, so not even the valid values go out.
        QCOMPARE(update.count(), sent ? 1 : 0);
        if (!sent)
            return;
        // The signal's argument comes from JavaScript, so it goes through scenekit::plain before
        // it is read as a list.
        const QVariantList values = scenekit::plain(update.at(0).at(0)).toList();
        // A value typed in a field comes back as text and an untouched one may still be a number.
        // Comparing the text forms treats 150 and "150" as equal.
        QStringList texts; // what the program reads: each entry's text form
        for (const QVariant& value : values)
            texts << value.toString();
        QStringList expected;
        for (const QVariant& value : configValues(QStringLiteral("CODE-2026")))
            expected << value.toString();
        // Position 0 is the receipt limit, the only value the test types over; the other fifteen
        // must come back as they were sent.
        if (!maxIntern.isEmpty())
            expected[0] = maxIntern;
        QCOMPARE(texts, expected);
    }

    // The word follows the number while it is typed. An empty field takes the plural, like any
    // number other than one.
    void unitAgreesWithItsNumber_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("unit");
        QTest::newRow("one") << "1" << "minuto";
        QTest::newRow("two") << "2" << "minutos";
        QTest::newRow("empty") << "" << "minutos";
    }
    void unitAgreesWithItsNumber()
    {
        QFETCH(QString, typed);
        QFETCH(QString, unit);
        unlockAdmin();
        call(named(QStringLiteral("DataManager")), "updateConfigData", one(configValues(QStringLiteral("CODE"))));
        // Set over the value the service sent, so the word has to react to the field and not to
        // the stored configuration.
        named(QStringLiteral("connDownField"))->setProperty("text", typed);
        QCOMPARE(named(QStringLiteral("connDownUnit"))->property("text").toString(), unit);
    }

    // Setting the standard values overwrites the configuration, so the button only opens a
    // question. The signal goes out on accepting and not on cancelling.
    void standardValuesAreAskedFirstThenShown_data()
    {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << true;
        QTest::newRow("cancelled") << false;
    }
    void standardValuesAreAskedFirstThenShown()
    {
        QFETCH(bool, accepted);
        QObject* data = named(QStringLiteral("DataManager"));
        QObject* dialog = named(QStringLiteral("stdConfirm"));
        // The signal carries no values: the program knows the standard ones and sends them back
        // through updateConfigData.
        QSignalSpy standard(data, SIGNAL(updateStdConfig()));
        unlockAdmin();
        call(data, "updateConfigData", one(configValues(QStringLiteral("CODE"))));
        QVERIFY(click(named(QStringLiteral("configStandardButton"))));
        QCOMPARE(standard.count(), 0); // the button only asks
        QVERIFY(isShown(dialog));
        // accept and reject are the dialog's own functions, the ones its two buttons stand for.
        QVERIFY(QMetaObject::invokeMethod(dialog, accepted ? "accept" : "reject"));
        QCOMPARE(standard.count(), accepted ? 1 : 0);
        if (!accepted)
            return;
        // The program answers with the values it set: the form shows them as such.
        call(data, "updateConfigData", one({100, 1, 1, 1, 200, 1, 200, 1, 0, 1, 1, 1, 10, 1, QString(), 1}));
        // The form has to show the program's answer; position 12 of the list just sent is this
        // field's value.
        QCOMPARE(named(QStringLiteral("popupField"))->property("text").toString(), QStringLiteral("10"));
        const QString status = named(QStringLiteral("configPanel"))->property("status").toString();
        QVERIFY2(status.startsWith(QStringLiteral("Valores padrão definidos")), qPrintable(status));
    }

    // The device update and the restore of the password go through a question. The password change
    // has no dialog but checks its two entries: they have to be equal, not empty and not too
    // short. `count` tells whether the signal may go out.
    void technicianRequestsGoOutOnlyWhenConfirmed_data()
    {
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<QString>("repeated");
        QTest::addColumn<QString>("confirm"); // the dialog accepted, or "" for the password change
        // SIGNAL() yields plain text, so the signature can be stored in a column and one test body
        // can spy on different signals.
        QTest::addColumn<QByteArray>("signal");
        QTest::addColumn<int>("count");
        QTest::newRow("device update")
            << QString() << QString() << "updateConfirm" << QByteArray(SIGNAL(updateSATRequested())) << 1;
        QTest::newRow("password restore")
            << QString() << QString() << "restoreConfirm" << QByteArray(SIGNAL(userRestorePassword())) << 1;
        QTest::newRow("password change")
            << "n0va-senha"
            << "n0va-senha" << QString() << QByteArray(SIGNAL(userSwapPassword(QString))) << 1;
        // The two differ in a single character, 0 against o, which is easily missed when typing
        // blind.
        QTest::newRow("passwords differ")
            << "n0va-senha"
            << "nova-senha" << QString() << QByteArray(SIGNAL(userSwapPassword(QString))) << 0;
        // Equal entries, but four characters are too few.
        QTest::newRow("below the minimum")
            << "n0va"
            << "n0va" << QString() << QByteArray(SIGNAL(userSwapPassword(QString))) << 0;
        QTest::newRow("empty password")
            << ""
            << "" << QString() << QByteArray(SIGNAL(userSwapPassword(QString))) << 0;
    }
    void technicianRequestsGoOutOnlyWhenConfirmed()
    {
        QFETCH(QString, newPassword);
        QFETCH(QString, repeated);
        QFETCH(QString, confirm);
        QFETCH(QByteArray, signal);
        QFETCH(int, count);
        QSignalSpy requested(root(), signal.constData());
        unlockAdmin();
        // Rows with a dialog name open that dialog and accept it; rows without one fill the
        // password form instead.
        if (!confirm.isEmpty()) {
            QObject* dialog = named(confirm);
            QVERIFY(QMetaObject::invokeMethod(dialog, "open"));
            QCOMPARE(requested.count(), 0); // opening only asks
            QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
        } else {
            named(QStringLiteral("newPasswordField"))->setProperty("text", newPassword);
            named(QStringLiteral("confirmPasswordField"))->setProperty("text", repeated);
            QVERIFY(click(named(QStringLiteral("changePasswordButton"))));
        }
        QCOMPARE(requested.count(), count);
        // Only the password change carries an argument; it has to be the new password as typed.
        if (count && signal.contains("userSwapPassword"))
            QCOMPARE(requested.at(0).at(0).toString(), newPassword);
        if (confirm.isEmpty()) {
            // A refusal says why; a request sent claims nothing until the program answers.
            QObject* panel = named(QStringLiteral("passwordChangePanel"));
            // A refusal gives an error with a text, and a request sent gives neither. Claiming
            // success already here would be wrong if the device then refused the change;
            // passwordChangeShowsTheProgramsAnswer covers what follows.
            QCOMPARE(panel->property("isError").toBool(), count == 0);
            QCOMPARE(panel->property("status").toString().isEmpty(), count == 1);
        }
    }

    // The program answers in stages: 2 for sent to the device, 1 for changed, 0 for refused. The
    // fields are cleared only on success, so after a refusal the user need not type everything
    // again.
    void passwordChangeShowsTheProgramsAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("cleared");
        QTest::newRow("sent") << 2 << true << false << false;
        QTest::newRow("changed") << 1 << false << false << true;
        QTest::newRow("refused") << 0 << false << true << false;
    }
    void passwordChangeShowsTheProgramsAnswer()
    {
        QFETCH(int, status);
        QFETCH(bool, pending);
        QFETCH(bool, error);
        QFETCH(bool, cleared);
        unlockAdmin();
        QObject* field = named(QStringLiteral("newPasswordField"));
        // Both fields are filled first, otherwise the check that they are kept or cleared would
        // prove nothing.
        field->setProperty("text", QStringLiteral("n0va-senha"));
        named(QStringLiteral("confirmPasswordField"))->setProperty("text", QStringLiteral("n0va-senha"));
        QVERIFY(call(named(QStringLiteral("PasswordRequester")), "changeResult", {status, QStringLiteral("Texto")}));
        QObject* panel = named(QStringLiteral("passwordChangePanel"));
        QCOMPARE(panel->property("status").toString(), QStringLiteral("Texto"));
        QCOMPARE(panel->property("pending").toBool(), pending);
        QCOMPARE(panel->property("isError").toBool(), error);
        QCOMPARE(field->property("refused").toBool(), error);
        QCOMPARE(field->property("text").toString().isEmpty(), cleared);
        // The button is off while an answer is pending, so a second change cannot overtake the
        // first.
        QCOMPARE(named(QStringLiteral("changePasswordButton"))->property("enabled").toBool(), !pending);
    }

    // The two kinds of device take lists of different lengths. The signal has four list arguments
    // in both cases.
    void networkFormSendsFourListsForTheDevice_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<int>("length");
        QTest::newRow("SAT") << 0 << 17;
        QTest::newRow("MF-e") << 1 << 26;
    }
    void networkFormSendsFourListsForTheDevice()
    {
        QFETCH(int, device);
        QFETCH(int, length);
        QSignalSpy network(root(), SIGNAL(configureNetwork(QVariant, QVariant, QVariant, QVariant)));
        unlockAdmin();
        // The device kind comes from the program and decides the length of the lists, so it is set
        // before the form is sent.
        call(root(), "setDevice", {device});
        QVERIFY(click(named(QStringLiteral("networkSendButton"))));
        // Sending goes through a question; the signal comes only when it is accepted.
        QVERIFY(QMetaObject::invokeMethod(named(QStringLiteral("networkConfirm")), "accept"));
        QCOMPARE(network.count(), 1);
        for (int i = 0; i < 4; ++i) {
            // Each list has the full length, also the ones the device has no use for, because the
            // program reads them by position.
            const QVariantList list = scenekit::plain(network.at(0).at(i)).toList();
            QCOMPARE(list.size(), length);
            // The first list is filled for both kinds and the other three only for the MF-e.
            // Position 0 is the kind of interface and position 1 the kind of addressing.
            if (i == 0 || device == 1) {
                QCOMPARE(list.at(0).toString(), QStringLiteral("ETHE"));
                QCOMPARE(list.at(1).toString(), QStringLiteral("DHCP"));
            }
        }
    }

    // The five addresses stand at positions 3 to 7 of the value list, so `refused` names the
    // address: 3 for the IP, 4 for the mask, 5 for the gateway, 6 and 7 for the name servers. With
    // DHCP the empty addresses are fine. With fixed addressing only the second name server may
    // stay empty.
    void networkFormChecksAddressesThenAsks_data()
    {
        QTest::addColumn<QString>("addressing");
        QTest::addColumn<QStringList>("addresses"); // IP, mask, gateway, DNS 1, DNS 2
        QTest::addColumn<int>("refused");           // the value position refused, -1 none
        QTest::newRow("DHCP") << "DHCP" << QStringList{"", "", "", "", ""} << -1;
        QTest::newRow("fixed, all good")
            << "IPFIX" << QStringList{"192.168.0.30", "255.255.255.0", "192.168.0.1", "8.8.8.8", ""} << -1;
        QTest::newRow("group above 255")
            << "IPFIX" << QStringList{"192.168.0.300", "255.255.255.0", "192.168.0.1", "8.8.8.8", ""} << 3;
        QTest::newRow("three groups")
            << "IPFIX" << QStringList{"192.168.0.30", "255.255.255", "192.168.0.1", "8.8.8.8", ""} << 4;
        QTest::newRow("gateway empty")
            << "IPFIX" << QStringList{"192.168.0.30", "255.255.255.0", "", "8.8.8.8", ""} << 5;
        // A name server given by name is refused as well: an IPv4 address is expected there.
        QTest::newRow("DNS as a name")
            << "IPFIX" << QStringList{"192.168.0.30", "255.255.255.0", "192.168.0.1", "dns.local", ""} << 6;
        // The second name server is optional, but once something is typed it has to be a full
        // address.
        QTest::newRow("second DNS wrong")
            << "IPFIX" << QStringList{"192.168.0.30", "255.255.255.0", "192.168.0.1", "8.8.8.8", "8.8.4"} << 7;
    }
    void networkFormChecksAddressesThenAsks()
    {
        QFETCH(QString, addressing);
        QFETCH(QStringList, addresses);
        QFETCH(int, refused);
        QSignalSpy network(root(), SIGNAL(configureNetwork(QVariant, QVariant, QVariant, QVariant)));
        unlockAdmin();
        call(root(), "setDevice", {0});
        QObject* panel = named(QStringLiteral("networkPanel"));
        // Position 1 is the kind of addressing; the addresses are checked only when it is IPFIX.
        QVERIFY(QMetaObject::invokeMethod(panel, "setValue", Q_ARG(QVariant, 1), Q_ARG(QVariant, addressing)));
        for (int i = 0; i < addresses.size(); ++i)
            QVERIFY(QMetaObject::invokeMethod(panel, "setValue", Q_ARG(QVariant, 3 + i),
                                              Q_ARG(QVariant, addresses.at(i))));
        QObject* dialog = named(QStringLiteral("networkConfirm"));
        QVERIFY(click(named(QStringLiteral("networkSendButton"))));
        // The question appears only when the form found nothing to refuse, so the user is not
        // asked to confirm values that cannot be sent.
        QCOMPARE(isShown(dialog), refused < 0);
        if (refused >= 0) {
            QCOMPARE(network.count(), 0);
            QCOMPARE(panel->property("refused").toInt(), refused);
            // The refusal has to show in three places: the panel's `refused` position, the mark on
            // that very field, and an error text that names the expected form.
            QVERIFY(networkField(refused)->property("marked").toBool());
            QVERIFY(panel->property("statusIsError").toBool());
            QVERIFY(panel->property("status").toString().contains(QLatin1String("IPv4")));
            return;
        }
        // The question names what may happen; only accepting it sends.
        QVERIFY(dialog->property("text").toString().contains(QLatin1String("sair da rede")));
        // Cancelling sends nothing and leaves the form ready: the same button opens the question
        // again.
        QVERIFY(QMetaObject::invokeMethod(dialog, "reject"));
        QCOMPARE(network.count(), 0);
        QVERIFY(click(named(QStringLiteral("networkSendButton"))));
        QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
        QCOMPARE(network.count(), 1);
        const QVariantList sent = scenekit::plain(network.at(0).at(0)).toList();
        // The five addresses arrive in the order typed, starting at position 3, with the empty
        // ones kept in place.
        QCOMPARE(sent.mid(3, 5), (QVariantList{addresses.begin(), addresses.end()}));
        QVERIFY(panel->property("status").toString().isEmpty()); // nothing claimed before the program's answer
    }

    // The program answers a network request with four values: whether it was sent, the list and
    // the position of a value it refused, and the reason. -1 stands for no list or no position.
    void networkResultIsShownByItsField_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("slot");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("shown");
        QTest::newRow("sent") << 0 << 1 << -1 << -1 << "enviada ao serviço";
        QTest::newRow("SAT, DNS refused") << 0 << 0 << 0 << 6 << "Não enviado: \"DNS 1\" não pode";
        // The list number counts from 0 while the text counts from 1, so slot 2 is shown as
        // priority 3.
        QTest::newRow("MF-e, third slot") << 1 << 0 << 2 << 13 << "\"Porta do proxy\" (prioridade 3) não pode";
        // A refusal without a position has no field to name, so the text goes straight to the
        // reason.
        QTest::newRow("short list") << 0 << 0 << 0 << -1 << "Não enviado: não pode";
    }
    void networkResultIsShownByItsField()
    {
        QFETCH(int, device);
        QFETCH(int, sent);
        QFETCH(int, slot);
        QFETCH(int, index);
        QFETCH(QString, shown);
        unlockAdmin();
        call(root(), "setDevice", {device});
        // The same reason is given in every row, also in the one that was sent, where it must not
        // be shown as an error.
        QVERIFY(call(root(), "networkResult", {sent, slot, index, QStringLiteral("não pode conter o caractere |")}));
        QObject* panel = named(QStringLiteral("networkPanel"));
        QVERIFY2(panel->property("status").toString().contains(shown),
                 qPrintable(panel->property("status").toString()));
        QCOMPARE(panel->property("statusIsError").toBool(), sent == 0);
        QCOMPARE(panel->property("refused").toInt(), sent == 0 ? index : -1);
        if (sent == 0 && index >= 0) {
            // The panel has to turn to the list that holds the refused value, or the marked field
            // would be out of sight.
            QCOMPARE(panel->property("slot").toInt(), slot);
            QVERIFY(networkField(index)->property("marked").toBool());
        }
    }

    // The answer only says whether the service accepted the setting, not which kind it set. The
    // text takes the kind from what was asked in the panel, so SAT (kind 0) answered with 1 still
    // reads as SAT.
    void mfeAnswerMeansAcceptedWithTheKindAsked_data()
    {
        QTest::addColumn<int>("asked");  // the kind chosen, -1 nothing asked from the panel
        QTest::addColumn<int>("answer"); // as the program passes message 600 on
        QTest::addColumn<QString>("shown");
        QTest::newRow("SAT accepted") << 0 << 1 << "aceita pelo serviço: equipamento SAT.";
        QTest::newRow("MF-e accepted") << 1 << 1 << "aceita pelo serviço: equipamento MF-e.";
        QTest::newRow("unreadable answer") << 0 << -1 << "não confirmou";
        // An answer nobody asked for from this panel comes from the first start and must leave the
        // panel silent.
        QTest::newRow("first start's answer") << -1 << 0 << "";
    }
    void mfeAnswerMeansAcceptedWithTheKindAsked()
    {
        QFETCH(int, asked);
        QFETCH(int, answer);
        QFETCH(QString, shown);
        QObject* mfe = named(QStringLiteral("MFEHandler"));
        QObject* panel = named(QStringLiteral("mfePanel"));
        unlockAdmin();
        if (asked >= 0) {
            named(QStringLiteral("mfeKindBox"))->setProperty("currentIndex", asked);
            QVERIFY(click(named(QStringLiteral("mfeSendButton"))));
            // 0 means the program found nothing wrong and passed the request on; from then on the
            // panel waits for the service.
            QVERIFY(call(mfe, "preResponse", {0}));
            QTRY_VERIFY(panel->property("pending").toBool());
        }
        QVERIFY(call(mfe, "response", {answer}));
        // Any answer ends the wait, also one that could not be read.
        QVERIFY(!panel->property("pending").toBool());
        const QString message = panel->property("message").toString();
        QVERIFY2(shown.isEmpty() ? message.isEmpty() : message.contains(shown), qPrintable(message));
    }

    // The refusal of the folders is a sum of flags: 2 for the input folder missing, 4 for the
    // output folder missing and 8 for both being the same folder. The last one concerns both
    // fields, so both are marked.
    void folderAndGatewayRefusalsMarkTheirFields_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("marked");
        QTest::newRow("input missing") << "MFEHandler" << 2 << QStringList{"mfeInputField"};
        QTest::newRow("output missing") << "MFEHandler" << 4 << QStringList{"mfeOutputField"};
        QTest::newRow("the same folder") << "MFEHandler" << 8 << QStringList{"mfeInputField", "mfeOutputField"};
        QTest::newRow("gateway address") << "GatewayHandler" << 1 << QStringList{"gatewayField"};
        QTest::newRow("gateway sent") << "GatewayHandler" << 0 << QStringList();
    }
    void folderAndGatewayRefusalsMarkTheirFields()
    {
        QFETCH(QString, handler);
        QFETCH(int, answer);
        QFETCH(QStringList, marked);
        unlockAdmin();
        QVERIFY(call(named(handler), "preResponse", {answer}));
        // All three fields are looked at in every row, so a mark on the wrong one, or one left
        // over in the other panel, fails too.
        for (const QString& field : {QStringLiteral("mfeInputField"), QStringLiteral("mfeOutputField"),
                                     QStringLiteral("gatewayField")})
            QCOMPARE(named(field)->property("marked").toBool(), marked.contains(field));
    }

    // The number passed to inputRefused picks the field: 0 the CNPJ, 1 the code, 2 the gateway
    // address. -1 in the column means the function takes no argument and the field follows from
    // the function itself.
    void refusalMarksTheFieldItIsAbout_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("marked");
        QTest::newRow("both: CNPJ") << QByteArray("requestUACCNPJ") << "UACCNPJRequester"
                                    << QByteArray("inputRefused") << 0 << "bothCnpjField";
        QTest::newRow("both: code") << QByteArray("requestUACCNPJ") << "UACCNPJRequester"
                                    << QByteArray("inputRefused") << 1 << "bothUacField";
        QTest::newRow("both: gateway") << QByteArray("requestUACCNPJ") << "UACCNPJRequester"
                                       << QByteArray("inputRefused") << 2 << "bothGatewayField";
        QTest::newRow("both: refused by the service")
            << QByteArray("requestUACCNPJ") << "UACCNPJRequester" << QByteArray("cnpjRejected") << -1
            << "bothCnpjField";
        QTest::newRow("code") << QByteArray("requestUAC") << "UACHandler" << QByteArray("inputRefused") << 1
                              << "uacField";
        QTest::newRow("CNPJ") << QByteArray("requestCNPJ") << "CNPJHandler" << QByteArray("stopLoading") << -1
                              << "cnpjField";
    }
    void refusalMarksTheFieldItIsAbout()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, handler);
        QFETCH(QByteArray, function);
        QFETCH(int, field);
        QFETCH(QString, marked);
        QVERIFY(call(root(), open.constData()));
        // The function has to be called with the right number of arguments, or it would not be
        // found at all.
        QVERIFY(field < 0 ? call(named(handler), function.constData())
                          : call(named(handler), function.constData(), {field}));
        const QStringList fields{"bothCnpjField", "bothUacField", "bothGatewayField", "uacField", "cnpjField"};
        // Exactly one of the five fields may be marked, so the fields of the other popups are
        // checked along with it.
        for (const QString& name : fields)
            QVERIFY2(named(name)->property("marked").toBool() == (name == marked), qPrintable(name));
        // Typing again clears the mark; opening the popup again starts clean.
        QVERIFY(QMetaObject::invokeMethod(named(marked), "insert", Q_ARG(int, 0), Q_ARG(QString, QStringLiteral("1"))));
        QVERIFY(call(root(), open.constData()));
        QVERIFY(!named(marked)->property("marked").toBool());
    }

    // Asked again after the device refused the code: the popup says so, its
    // code field empty and holding the cursor.
    void refusedCodeIsSaidByTheEmptyField_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("popup");
        QTest::newRow("code") << QByteArray("requestUAC") << "UACHandler" << "uacField" << "uacPopup";
        QTest::newRow("code and CNPJ") << QByteArray("requestUACCNPJ") << "UACCNPJRequester" << "bothUacField"
                                       << "uacCnpjPopup";
    }
    void refusedCodeIsSaidByTheEmptyField()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, handler);
        QFETCH(QString, field);
        QFETCH(QString, popup);
        const QString notice = QStringLiteral("O equipamento recusou o código de ativação. Confira o código.");
        // What was typed before is gone.
        QVERIFY(call(root(), open.constData()));
        named(field)->setProperty("text", QStringLiteral("codigo-recusado"));
        QVERIFY(call(named(popup), "close"));
        QVERIFY(call(root(), open.constData()));
        QVERIFY(call(named(handler), "setMessage", {notice}));
        // The notice is set before the field is named, the order the other refusals use too. Field
        // 1 is the code in both popups.
        QVERIFY(call(named(handler), "inputRefused", {1}));
        QCOMPARE(named(popup)->property("message").toString(), notice);
        // The notice is a refusal, so it has to look like an error and not like a progress text.
        QVERIFY(named(popup)->property("messageIsError").toBool());
        QCOMPARE(named(field)->property("text").toString(), QString());
        // The popup takes the focus as it opens, which may need a turn of the event loop.
        QTRY_VERIFY(named(field)->property("activeFocus").toBool());
        QVERIFY(named(field)->property("marked").toBool());
    }

    // The program can raise a second notice while the first is still open. The text then has to
    // hold both, or the user would miss the first one without knowing.
    void serviceNoticeIsShownUntilClosed()
    {
        QObject* dialog = named(QStringLiteral("serviceNotice"));
        QVERIFY(!isShown(dialog));
        const QString first = QStringLiteral("A configuração do gateway não foi gravada e nada foi alterado.");
        const QString second = QStringLiteral("O equipamento recusou o código de ativação.");
        QVERIFY(call(root(), "serviceNotice", {first}));
        QTRY_VERIFY(isShown(dialog));
        // Sent while the dialog is open, on purpose, with no close in between.
        QVERIFY(call(root(), "serviceNotice", {second}));
        const QString shown = named(QStringLiteral("serviceNoticeText"))->property("text").toString();
        QVERIFY2(shown.contains(first) && shown.contains(second), qPrintable(shown));
        QVERIFY(click(named(QStringLiteral("serviceNoticeOk"))));
        QTRY_VERIFY(!isShown(dialog));
    }

    // A refusal shows twice, as a mark on the field and as a message in the popup. Both have to go
    // at the first edit, since they speak of a value that is no longer there.
    void popupRefusalGoesWithAnEditOfItsField_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("marked");
        QTest::newRow("CNPJ") << QByteArray("requestCNPJ") << "CNPJHandler" << QByteArray("stopLoading") << -1
                              << "cnpjField";
        QTest::newRow("code") << QByteArray("requestUAC") << "UACHandler" << QByteArray("inputRefused") << 1
                              << "uacField";
        QTest::newRow("both: CNPJ") << QByteArray("requestUACCNPJ") << "UACCNPJRequester"
                                    << QByteArray("inputRefused") << 0 << "bothCnpjField";
        QTest::newRow("both: gateway") << QByteArray("requestUACCNPJ") << "UACCNPJRequester"
                                       << QByteArray("inputRefused") << 2 << "bothGatewayField";
    }
    void popupRefusalGoesWithAnEditOfItsField()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, handler);
        QFETCH(QByteArray, function);
        QFETCH(int, field);
        QFETCH(QString, marked);
        QVERIFY(call(root(), open.constData()));
        // The popup's name follows from the function that opens it, so it needs no column of its
        // own.
        QObject* popup = named(QString::fromLatin1(open == "requestCNPJ" ? "cnpjPopup"
                                                   : open == "requestUAC" ? "uacPopup" : "uacCnpjPopup"));
        QVERIFY(call(named(handler), "setMessage", {QStringLiteral("Não enviado: valor inválido.")}));
        QVERIFY(field < 0 ? call(named(handler), function.constData())
                          : call(named(handler), function.constData(), {field}));
        // The refusal has to be in place before the edit, or the checks that it goes would pass
        // without it.
        QVERIFY(named(marked)->property("marked").toBool());
        QVERIFY(isShown(popup->findChild<QObject*>(QStringLiteral("popupMessage"))));
        // insert() changes the text in the field the way typing does, at position 0 and with the
        // old text kept behind it.
        QVERIFY(QMetaObject::invokeMethod(named(marked), "insert", Q_ARG(int, 0), Q_ARG(QString, QStringLiteral("1"))));
        QVERIFY(!named(marked)->property("marked").toBool());
        QCOMPARE(popup->property("message").toString(), QString());
        QVERIFY(!isShown(popup->findChild<QObject*>(QStringLiteral("popupMessage"))));
    }

    // Covers every form in the technician's area. The refusals come by different ways, from the
    // form's own check or from the program's answer, and must go in the same way. The `status`
    // column is needed because some panels keep the text in `status` and others in `message`.
    void formRefusalGoesWithAnEditOfItsField_data()
    {
        QTest::addColumn<QString>("refusal"); // how the refusal comes
        QTest::addColumn<QString>("edited");  // the field edited after it
        QTest::addColumn<QString>("panel");
        QTest::addColumn<QString>("status");  // the panel's property holding the text
        QTest::newRow("DNS 1 checked by the form") << "dns" << "networkField6" << "networkPanel" << "status";
        QTest::newRow("DNS 1 refused by the program") << "dns-program" << "networkField6" << "networkPanel" << "status";
        QTest::newRow("gateway address") << "gateway" << "gatewayField" << "gatewayPanel" << "message";
        QTest::newRow("input folder") << "mfe-2" << "mfeInputField" << "mfePanel" << "message";
        QTest::newRow("the same folder, output edited") << "mfe-8" << "mfeOutputField" << "mfePanel" << "message";
        QTest::newRow("passwords differ") << "password" << "newPasswordField" << "passwordChangePanel" << "status";
        QTest::newRow("receipt limit") << "limit" << "maxInternField" << "configPanel" << "status";
    }
    void formRefusalGoesWithAnEditOfItsField()
    {
        QFETCH(QString, refusal);
        QFETCH(QString, edited);
        QFETCH(QString, panel);
        QFETCH(QString, status);
        unlockAdmin();
        call(root(), "setDevice", {0});
        QObject* network = named(QStringLiteral("networkPanel"));
        if (refusal == QLatin1String("dns")) {
            QVERIFY(QMetaObject::invokeMethod(network, "setValue", Q_ARG(QVariant, 1), Q_ARG(QVariant, QStringLiteral("IPFIX"))));
            // The fourth address is a name, and counting from position 3 that is position 6, the
            // field edited afterwards.
            const QStringList addresses{"192.168.0.30", "255.255.255.0", "192.168.0.1", "dns.local", ""};
            for (int i = 0; i < addresses.size(); ++i)
                QVERIFY(QMetaObject::invokeMethod(network, "setValue", Q_ARG(QVariant, 3 + i), Q_ARG(QVariant, addresses.at(i))));
            QVERIFY(click(named(QStringLiteral("networkSendButton"))));
        } else if (refusal == QLatin1String("dns-program")) {
            // With fixed addressing chosen the address fields are in use, so the field the program
            // refuses can be edited.
            QVERIFY(QMetaObject::invokeMethod(network, "setValue", Q_ARG(QVariant, 1), Q_ARG(QVariant, QStringLiteral("IPFIX"))));
            QVERIFY(call(root(), "networkResult", {0, 0, 6, QStringLiteral("não pode conter o caractere |")}));
        } else if (refusal == QLatin1String("gateway")) {
            QVERIFY(call(named(QStringLiteral("GatewayHandler")), "preResponse", {1}));
        } else if (refusal.startsWith(QLatin1String("mfe-"))) {
            // "mfe-8" gives 8, the flag for both folders being the same.
            QVERIFY(call(named(QStringLiteral("MFEHandler")), "preResponse", {refusal.mid(4).toInt()}));
        } else if (refusal == QLatin1String("password")) {
            named(QStringLiteral("newPasswordField"))->setProperty("text", QStringLiteral("n0va-senha"));
            named(QStringLiteral("confirmPasswordField"))->setProperty("text", QStringLiteral("outra-senha"));
            QVERIFY(click(named(QStringLiteral("changePasswordButton"))));
        } else {
            // The form gets valid values first, so the limit of 0 is the only thing there is to
            // refuse.
            call(named(QStringLiteral("DataManager")), "updateConfigData", one(configValues(QStringLiteral("CODE"))));
            named(QStringLiteral("maxInternField"))->setProperty("text", QStringLiteral("0"));
            QVERIFY(click(named(QStringLiteral("configSaveButton"))));
        }
        // The network fields come from the visual tree and the others by name; position 6 is the
        // only network field in the rows.
        QObject* field = edited.startsWith(QLatin1String("networkField")) ? networkField(6) : named(edited);
        QVERIFY(!named(panel)->property(status.toLatin1()).toString().isEmpty());
        // Some fields have no `marked` property, and for differing passwords the row asks only for
        // the text, so the mark is checked where it applies.
        if (field->property("marked").isValid() && refusal != QLatin1String("password"))
            QVERIFY(field->property("marked").toBool());

        // The user types in the field: the refusal goes.
        QVERIFY(QMetaObject::invokeMethod(field, "insert", Q_ARG(int, 0), Q_ARG(QString, QStringLiteral("1"))));
        QCOMPARE(named(panel)->property(status.toLatin1()).toString(), QString());
        QVERIFY(!field->property("marked").toBool());
        // Looks beyond the edited field: when both folders were marked for being the same, editing
        // one of them settles the matter for both.
        for (const char* name : {"mfeInputField", "mfeOutputField", "gatewayField", "newPasswordField", "confirmPasswordField"})
            QVERIFY2(!named(QString::fromLatin1(name))->property("marked").toBool(), name);
    }

    void mfeRefusalOfBothFoldersGoesOneByOne()
    {
        unlockAdmin();
        // 2 | 4 is 6: both folders are missing, two faults in one answer.
        QVERIFY(call(named(QStringLiteral("MFEHandler")), "preResponse", {2 | 4}));
        QObject* panel = named(QStringLiteral("mfePanel"));
        QObject* input = named(QStringLiteral("mfeInputField"));
        QObject* output = named(QStringLiteral("mfeOutputField"));
        QVERIFY(input->property("marked").toBool() && output->property("marked").toBool());
        // The edit settles only the input folder. The output folder stays marked and the text is
        // rewritten to name it alone, unlike the refusal for equal folders, which goes as a whole.
        QVERIFY(QMetaObject::invokeMethod(input, "insert", Q_ARG(int, 0), Q_ARG(QString, QStringLiteral("/"))));
        QVERIFY(!input->property("marked").toBool());
        QVERIFY(output->property("marked").toBool());
        QCOMPARE(panel->property("message").toString(), QStringLiteral("Não enviado: a pasta de saída não existe."));
        // The service's values put back in the fields: nothing refused is shown.
        QVERIFY(call(named(QStringLiteral("MFEHandler")), "setData", one({0, QStringLiteral("/a"), QStringLiteral("/b")})));
        QVERIFY(!output->property("marked").toBool());
        QCOMPARE(panel->property("message").toString(), QString());
    }

    void networkRefusalGoesWhenTheQuestionIsCancelled()
    {
        QSignalSpy network(root(), SIGNAL(configureNetwork(QVariant, QVariant, QVariant, QVariant)));
        unlockAdmin();
        call(root(), "setDevice", {1});
        QObject* panel = named(QStringLiteral("networkPanel"));
        // Refused by the program for a value the form does not check, then sent again and cancelled.
        QVERIFY(call(root(), "networkResult", {0, 0, 24, QStringLiteral("não pode conter o caractere |")}));
        QVERIFY(panel->property("statusIsError").toBool());
        QVERIFY(networkField(24)->property("marked").toBool());
        // Sending again opens the question while the old refusal is still known. If cancelling
        // left it there, the panel would go on showing an error about an attempt the user has
        // given up.
        QVERIFY(click(named(QStringLiteral("networkSendButton"))));
        QObject* dialog = named(QStringLiteral("networkConfirm"));
        QVERIFY(isShown(dialog));
        QVERIFY(QMetaObject::invokeMethod(dialog, "reject"));
        QCOMPARE(network.count(), 0);
        QCOMPARE(panel->property("status").toString(), QString());
        QVERIFY(!networkField(24)->property("marked").toBool());
    }

    // The user should be able to type at once when a popup appears, also when it opens for a
    // second time after the focus went somewhere else.
    void credentialPopupOpensWithItsFirstFieldFocused_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("field");
        QTest::newRow("CNPJ") << QByteArray("requestCNPJ") << "cnpjField";
        QTest::newRow("code") << QByteArray("requestUAC") << "uacField";
        QTest::newRow("both") << QByteArray("requestUACCNPJ") << "bothCnpjField";
    }
    void credentialPopupOpensWithItsFirstFieldFocused()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, field);
        QQuickWindow* window = shownWindow();
        QVERIFY(window);
        QVERIFY(call(root(), open.constData()));
        auto* expected = qobject_cast<QQuickItem*>(named(field));
        // Focus arrives with the opening of the popup and not within the call, so it is polled.
        QTRY_COMPARE(window->activeFocusItem(), expected);
        // What is typed goes into it.
        for (char key : {'1', '2'})
            QTest::keyClick(window, key);
        QCOMPARE(expected->property("text").toString(), QStringLiteral("12"));
        // Opened again after a close, the keyboard elsewhere meanwhile: the field has it again.
        QObject* popup = named(field.startsWith(QLatin1String("both")) ? QStringLiteral("uacCnpjPopup")
                               : field == QLatin1String("uacField")     ? QStringLiteral("uacPopup")
                                                                        : QStringLiteral("cnpjPopup"));
        QVERIFY(QMetaObject::invokeMethod(popup, "close"));
        // The focus is moved to a navigation entry of the window, so the second opening has to
        // fetch it rather than find it where it was.
        QQuickItem* elsewhere = findItem(window->contentItem(), QStringLiteral("nav1"));
        QVERIFY(elsewhere);
        elsewhere->forceActiveFocus();
        QTRY_COMPARE(window->activeFocusItem(), elsewhere);
        QVERIFY(call(root(), open.constData()));
        QTRY_COMPARE(window->activeFocusItem(), expected);
    }

    // After locking, the password field is the only useful place for the keyboard. Otherwise the
    // keys would go to a control that has just been hidden.
    void lockingPutsTheKeyboardInThePasswordField()
    {
        QQuickWindow* window = shownWindow();
        QVERIFY(window);
        unlockAdmin();
        QVERIFY(click(named(QStringLiteral("lockButton"))));
        QVERIFY(!root()->property("adminUnlocked").toBool());
        QTRY_COMPARE(window->activeFocusItem(), qobject_cast<QQuickItem*>(named(QStringLiteral("adminPasswordField"))));
        // The field starts empty, so the text has to be exactly what was typed, with no first key
        // lost.
        for (char key : {'a', 'b', 'c'})
            QTest::keyClick(window, key);
        QCOMPARE(named(QStringLiteral("adminPasswordField"))->property("text").toString(), QStringLiteral("abc"));
    }

    // Kind 1 is the code, 2 the CNPJ and 3 both; 0 says that nothing is awaited any more. The
    // banner lets a user who closed the popup open it again.
    void awaitedCredentialIsShownAndReopened_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("code") << 1 << "código de ativação";
        QTest::newRow("CNPJ") << 2 << "CNPJ do estabelecimento";
        QTest::newRow("both") << 3 << "CNPJ e o código";
    }
    void awaitedCredentialIsShownAndReopened()
    {
        QFETCH(int, kind);
        QFETCH(QString, shown);
        QObject* banner = named(QStringLiteral("awaitedCredentialBanner"));
        QSignalSpy reopen(root(), SIGNAL(reopenCredentialPopup()));
        // The link is up first, so that the banner's state depends on credentialAwaited alone.
        call(root(), "trigger_icon_status", {0, 1});
        QVERIFY(!isShown(banner));
        QVERIFY(call(root(), "credentialAwaited", {kind}));
        QVERIFY(isShown(banner));
        QVERIFY(named(QStringLiteral("awaitedCredentialText"))->property("text").toString().contains(shown));
        // The banner does not open the popup itself. It asks the program, which knows what is
        // being waited for.
        QVERIFY(click(named(QStringLiteral("reopenCredentialButton"))));
        QCOMPARE(reopen.count(), 1);
        QVERIFY(call(root(), "credentialAwaited", {0}));
        QVERIFY(!isShown(banner));
    }

    // Four sizes times four states give sixteen rows, and each row goes through all three popups.
    void popupsFitTheirCardAtEverySize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("sizeClass");
        QTest::addColumn<QString>("state");
        const struct {
            const char* name;
            int width, height, sizeClass;
        } sizes[] = {{"1276x695", 1276, 695, 12}, {"1024x768", 1024, 768, 11}, {"1024x600", 1024, 600, 9},
                     {"800x600", 800, 600, 8}};
        for (const auto& size : sizes) {
            // The states differ in what they add to the card: nothing, the waiting indicator, a
            // long message, or a short message with a marked field.
            for (const char* state : {"idle", "waiting", "message", "refused"})
                QTest::addRow("%s, %s", size.name, state)
                    << size.width << size.height << size.sizeClass << QString::fromLatin1(state);
        }
    }
    void popupsFitTheirCardAtEverySize()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, sizeClass);
        QFETCH(QString, state);
        auto* window = qobject_cast<QQuickWindow*>(root());
        // The screen size passed is the window's own, as on a screen just large enough.
        QVERIFY(call(root(), "startup", one({0, 100, width, height, sizeClass, width, height, 1})));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const struct {
            const char* open;
            const char* popup;
            const char* handler;
        } popups[] = {{"requestCNPJ", "cnpjPopup", "CNPJHandler"},
                      {"requestUAC", "uacPopup", "UACHandler"},
                      {"requestUACCNPJ", "uacCnpjPopup", "UACCNPJRequester"}};
        for (const auto& popup : popups) {
            QObject* object = named(QString::fromLatin1(popup.popup));
            QVERIFY(call(root(), popup.open));
            if (state == QLatin1String("waiting")) {
                // Set directly instead of by a submit, since only the look of the waiting state
                // matters here.
                object->setProperty("loading", true);
            } else if (state == QLatin1String("message")) {
                call(named(QString::fromLatin1(popup.handler)), "setMessage",
                     {QStringLiteral("Erro ao tentar passar credencial, verifique se o componente Serviço está "
                                     "executando e todos os componentes possuem devido acesso.")});
            } else if (state == QLatin1String("refused")) {
                call(named(QString::fromLatin1(popup.handler)), "setMessage", {QStringLiteral("CNPJ Inválido")});
                // The CNPJ popup has a single field and is refused through stopLoading; the other
                // two name the field, with 1 for the code.
                const bool cnpj = qstrcmp(popup.handler, "CNPJHandler") == 0;
                call(named(QString::fromLatin1(popup.handler)), cnpj ? "stopLoading" : "inputRefused",
                     cnpj ? QVariantList() : QVariantList{1});
            }
            auto* content = object->property("contentItem").value<QQuickItem*>();
            QVERIFY(content);
            QTest::qWait(50); // laid out and painted
            QStringList overflow;
            // The content is its own frame: nothing inside may stick out of it at the sides.
            collectOverflow(content, content, overflow);
            QVERIFY2(overflow.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(QString::fromLatin1(popup.popup),
                                                                               overflow.join(QStringLiteral("; ")))));
            // The content has to fit the card, and the card has to fit the window in both
            // directions.
            QVERIFY(content->width() <= object->property("width").toReal() + 1);
            QVERIFY(object->property("width").toReal() <= window->width());
            QVERIFY(object->property("height").toReal() <= window->height());
            // Closed before the next one opens, so the popups are measured one at a time.
            QVERIFY(QMetaObject::invokeMethod(object, "close"));
        }
    }

    // The fields are listed in the order in which the user would fill them; the last one completes
    // the form.
    void popupKeysAndDroppedLink_data()
    {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QString>("popup");
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QStringList>("fields"); // typed in order, Enter in each
        QTest::newRow("CNPJ") << QByteArray("requestCNPJ") << "cnpjPopup" << "CNPJHandler"
                              << QByteArray(SIGNAL(validateCNPJ(QString))) << QStringList{"cnpjField"};
        QTest::newRow("code") << QByteArray("requestUAC") << "uacPopup" << "UACHandler"
                              << QByteArray(SIGNAL(validateUAC(QString))) << QStringList{"uacField"};
        QTest::newRow("first start: CNPJ and code")
            << QByteArray("requestUACCNPJ") << "uacCnpjPopup" << "UACCNPJRequester"
            << QByteArray(SIGNAL(requestValidation(QString, QString, int, int, QString)))
            << QStringList{"bothCnpjField", "bothUacField"};
    }
    // Enter in a field is "Validar" once the form is complete, Escape is "Fechar"; the
    // wait for an answer ends, and says why, when the link to the service drops.
    void popupKeysAndDroppedLink()
    {
        QFETCH(QByteArray, open);
        QFETCH(QString, popup);
        QFETCH(QString, handler);
        QFETCH(QByteArray, request);
        QFETCH(QStringList, fields);
        QQuickWindow* window = shownWindow();
        QVERIFY(window);
        // The link has to be up, or the drop further down would be no change.
        QVERIFY(call(root(), "trigger_icon_status", {0, 1}));
        QObject* popupObject = named(popup);
        QSignalSpy sent(named(handler), request.constData());
        QSignalSpy closed(root(), SIGNAL(credentialPopupClosed()));
        QVERIFY(call(root(), open.constData()));
        for (const QString& field : fields) {
            QVERIFY(QMetaObject::invokeMethod(named(field), "forceActiveFocus"));
            // The keys go to the item with the focus, so typing has to wait until the field has
            // it.
            QTRY_VERIFY(named(field)->property("activeFocus").toBool());
            for (const char digit : QByteArray("11222333000181"))
                QTest::keyClick(window, digit);
            // In the combined popup, Enter in the first field must not send, because the code is
            // still empty; Enter in the second one does. The popups with one field send at the
            // first Enter.
            QTest::keyClick(window, Qt::Key_Return);
            // Sent once every field is filled, not before.
            QCOMPARE(sent.count(), field == fields.last() ? 1 : 0);
        }
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("11222333000181"));
        QVERIFY(popupObject->property("loading").toBool());
        QObject* waiting = popupObject->findChild<QObject*>(QStringLiteral("popupWaiting"));
        QVERIFY(isShown(waiting));

        // The answer can no longer come, so the popup has to stop waiting and say why. It stays
        // open with what was typed, so the user can send again later.
        QVERIFY(call(root(), "trigger_icon_status", {0, 0}));
        QVERIFY(!popupObject->property("loading").toBool());
        QVERIFY(!isShown(waiting));
        QVERIFY(popupObject->property("messageIsError").toBool());
        QVERIFY2(popupObject->property("message").toString().contains(QStringLiteral("não está respondendo")),
                 qPrintable(popupObject->property("message").toString()));
        QVERIFY(isShown(popupObject));

        // Escape closes the popup like its button, with one report to the program. The request
        // count shows that closing sent nothing more.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!isShown(popupObject));
        QCOMPARE(closed.count(), 1);
        QCOMPARE(sent.count(), 1);
    }

    // Three sizes, as the room between the card and the window's edge differs with each.
    void popupButtonsStayPutAsTheMessageGoes_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("sizeClass");
        QTest::newRow("1276x695") << 1276 << 695 << 12;
        QTest::newRow("1024x768") << 1024 << 768 << 11;
        QTest::newRow("800x600") << 800 << 600 << 8;
    }
    // The first start's popup: a refusal shown, then cleared by typing in its field;
    // the buttons stay where the pointer aims at them.
    void popupButtonsStayPutAsTheMessageGoes()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, sizeClass);
        auto* window = qobject_cast<QQuickWindow*>(root());
        QVERIFY(call(root(), "startup", one({0, 100, width, height, sizeClass, width, height, 1})));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject* popup = named(QStringLiteral("uacCnpjPopup"));
        QObject* handler = named(QStringLiteral("UACCNPJRequester"));
        auto* submit = qobject_cast<QQuickItem*>(popup->findChild<QObject*>(QStringLiteral("popupSubmitButton")));
        auto* close = qobject_cast<QQuickItem*>(popup->findChild<QObject*>(QStringLiteral("popupCloseButton")));
        QVERIFY(submit && close);
        // Where an item stands once it has stopped moving (the window and the popup
        // settle at their size, slowly in a sanitizer's run).
        auto where = [](QQuickItem* item) {
            // Samples the position every 100 ms and returns when two samples in a row agree. After
            // thirty rounds, about three seconds, it returns the last one, and the comparison then
            // fails if the item is still moving.
            QPointF last = item->mapToScene(QPointF(0, 0));
            for (int i = 0; i < 30; ++i) {
                QTest::qWait(100);
                const QPointF now = item->mapToScene(QPointF(0, 0));
                if (now == last)
                    break;
                last = now;
            }
            return last;
        };
        QVERIFY(call(root(), "requestUACCNPJ"));
        named(QStringLiteral("bothCnpjField"))->setProperty("text", QStringLiteral("11222333000181"));
        named(QStringLiteral("bothUacField"))->setProperty("text", QStringLiteral("1234"));
        QVERIFY(click(submit));
        // A text of this length takes up more room in the card than the popup has when it opens,
        // which is what could shift the buttons.
        QVERIFY(call(handler, "setMessage", {QStringLiteral("Código de ativação inválido: confira o código definido "
                                                            "na ativação do equipamento junto à SEFAZ.")}));
        QVERIFY(call(handler, "inputRefused", {1}));
        QTest::qWait(50); // laid out
        // Taken while the message is shown; these are the places the buttons have to keep.
        const QPointF submitAt = where(submit);
        const QPointF closeAt = where(close);
        // The edit clears the message. If the card shrank at that moment, a button would slip away
        // under the pointer and the click would miss it or hit the other one.
        QVERIFY(QMetaObject::invokeMethod(named(QStringLiteral("bothUacField")), "insert", Q_ARG(int, 0),
                                          Q_ARG(QString, QStringLiteral("5"))));
        QCOMPARE(popup->property("message").toString(), QString());
        QTest::qWait(50);
        // Exact equality is meant: not even a pixel of movement is allowed.
        QCOMPARE(where(submit), submitAt);
        QCOMPARE(where(close), closeAt);
        // Still whole inside the window.
        QVERIFY(where(submit).y() + submit->height() <= window->height());
        // Opened again, it starts compact.
        const qreal heightWithRoom = popup->property("height").toReal();
        QVERIFY(call(root(), "closeUACCNPJ"));
        QVERIFY(call(root(), "requestUACCNPJ"));
        QTest::qWait(50);
        QVERIFY(popup->property("height").toReal() < heightWithRoom);
        QVERIFY(!isShown(popup->findChild<QObject*>(QStringLiteral("popupStatusArea"))));
    }

    // Dialogs with standard buttons take their texts from Qt's translation, which falls back to
    // English where none applies. The comparison is with the whole text, so a Portuguese word that
    // contains one of these is fine.
    void everyButtonSpeaksPortuguese()
    {
        const QStringList english{"OK", "Ok", "Cancel", "Yes", "No", "Apply", "Close", "Save", "Reset", "Open"};
        const QStringList texts = buttonTexts(root());
        // Shows that the search reaches the buttons of closed dialogs. Without this, an empty list
        // would pass the loop below unnoticed.
        QVERIFY(texts.contains(QStringLiteral("Cancelar"))); // the dialogs' own buttons are found
        for (const QString& text : texts)
            QVERIFY2(!english.contains(text), qPrintable(text));
    }

    // The tab number is the panel's place in the technician's area. Each panel asks for fresh data
    // through a signal of its own.
    void mfeAndGatewayPanelsAskForTheirDataWhenOpened_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QByteArray>("signal");
        QTest::newRow("MF-e") << 2 << QByteArray(SIGNAL(triggerMFEConfigUpdate()));
        QTest::newRow("gateway") << 3 << QByteArray(SIGNAL(triggerGWConfigUpdate()));
    }
    void mfeAndGatewayPanelsAskForTheirDataWhenOpened()
    {
        QFETCH(int, tab);
        QFETCH(QByteArray, signal);
        QSignalSpy asked(root(), signal.constData());
        // The tab is made current while the area is still locked. That must not ask for anything;
        // unlocking, which brings the panel on show, then asks once.
        named(QStringLiteral("adminTabs"))->setProperty("currentIndex", tab);
        QCOMPARE(asked.count(), 0); // locked: nothing asked
        unlockAdmin();
        QCOMPARE(asked.count(), 1);
    }

    void mfeRequestCarriesTheFolders()
    {
        QObject* mfe = named(QStringLiteral("MFEHandler"));
        QSignalSpy request(mfe, SIGNAL(requestConfiguration(QString, QString, int)));
        unlockAdmin();
        // The program's order is kind, input folder, output folder, while the request puts the
        // kind last, so the test also catches a mix-up between the two orders.
        call(mfe, "setData", one({1, QStringLiteral("/srv/in"), QStringLiteral("/srv/out")}));
        QVERIFY(click(named(QStringLiteral("mfeSendButton"))));
        QCOMPARE(request.count(), 1);
        QCOMPARE(request.at(0), (QVariantList{QStringLiteral("/srv/in"), QStringLiteral("/srv/out"), 1}));
        // 10 is 8 + 2: the folders are the same and the input folder does not exist. The flag 4 is
        // not set, so the output folder must not be called missing.
        call(mfe, "preResponse", {10});
        const QString message = named(QStringLiteral("mfePanel"))->property("message").toString();
        QVERIFY(message.contains(QLatin1String("entrada")));
        QVERIFY(message.contains(QLatin1String("diferentes")));
        QVERIFY(!message.contains(QLatin1String("saída não existe")));
    }

    void gatewayRequestCarriesUseAndAddress()
    {
        QObject* gateway = named(QStringLiteral("GatewayHandler"));
        QSignalSpy request(gateway, SIGNAL(requestConfiguration(int, QString)));
        unlockAdmin();
        // Here the address comes first and the switch second; the request has them the other way
        // round.
        call(gateway, "setData", one({QStringLiteral("192.168.0.10"), 1}));
        QVERIFY(named(QStringLiteral("gatewayUse"))->property("checked").toBool());
        QVERIFY(click(named(QStringLiteral("gatewaySendButton"))));
        QCOMPARE(request.count(), 1);
        QCOMPARE(request.at(0), (QVariantList{1, QStringLiteral("192.168.0.10")}));
    }

    // Of the five receipts, 2 and 4 are in process and 1, 3 and 5 are processed, which gives the
    // three row counts.
    void receiptTableShowsTheProgramsRows_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<int>("rows");
        QTest::newRow("all") << 0 << 5;
        QTest::newRow("in process") << 1 << 2;
        QTest::newRow("processed") << 2 << 3;
    }
    void receiptTableShowsTheProgramsRows()
    {
        QFETCH(int, tab);
        QFETCH(int, rows);
        QSignalSpy refresh(root(), SIGNAL(cupomUIUpdate()));
        QVERIFY(call(root(), "showPage", {1}));
        // The spy was made before the page was opened, as the request goes out with showPage.
        QCOMPARE(refresh.count(), 1); // the list asks for the rows when shown

        QVariantList all, processing, processed;
        for (int i = 1; i <= 5; ++i) {
            const bool inProcess = i == 2 || i == 4;
            const QVariantList row = receiptRow(i, inProcess ? QStringLiteral("Em processamento")
                                                             : QStringLiteral("Autorizado o uso do CF-e"));
            // Appended as one element each, so the tables are lists of rows.
            all << QVariant(row);
            (inProcess ? processing : processed) << QVariant(row);
        }
        QVERIFY(call(named(QStringLiteral("CupomManager")), "setTableContent",
                     {QVariant(all), QVariant(processing), QVariant(processed)}));
        named(QStringLiteral("cupomTabs"))->setProperty("currentIndex", tab);
        QObject* list = named(QStringLiteral("cupomList"));
        QCOMPARE(list->property("count").toInt(), rows);
        QVERIFY(!isShown(named(QStringLiteral("cupomEmptyLabel"))));

        // Searched by number, then by part of the key, in the tab shown: the
        // receipt of the number first, then the others whose key holds it.
        QObject* search = named(QStringLiteral("cupomSearch"));
        // The fixed part of every key has a 4 in it, so each row matches and the counts stay as
        // they were. What changes is the order.
        search->setProperty("text", QStringLiteral("4"));
        QCOMPARE(list->property("count").toInt(), rows);
        const QVariantList found = scenekit::plain(named(QStringLiteral("cupomPage"))->property("rows")).toList();
        // Receipt 4 is in process, so it leads in the tabs 0 and 1 and is absent from tab 2.
        // value() gives an empty entry instead of failing when there is no row.
        QCOMPARE(scenekit::plain(found.value(0)).toList().value(0).toString() == QLatin1String("4"), tab != 2);
        // Only the key of receipt 4 has these six digits, so one row is left, or none in the tab
        // of the processed ones.
        search->setProperty("text", QStringLiteral("000004"));
        QCOMPARE(list->property("count").toInt(), tab == 2 ? 0 : 1);
        // The end of the fixed part together with the number 5. Receipt 5 is processed, so the tab
        // of those in process finds nothing.
        search->setProperty("text", QStringLiteral("401900000005"));
        QCOMPARE(list->property("count").toInt(), tab == 1 ? 0 : 1);
        search->setProperty("text", QString());
        QCOMPARE(list->property("count").toInt(), rows);

        // An empty table has a call of its own, and the label takes the place of the rows.
        QVERIFY(call(named(QStringLiteral("CupomManager")), "setTableEmpty"));
        QCOMPARE(list->property("count").toInt(), 0);
        QVERIFY(isShown(named(QStringLiteral("cupomEmptyLabel"))));
    }

    void alarmTableGroupsAdviceByRow()
    {
        QSignalSpy opened(root(), SIGNAL(triggerAlarmWindowUpdate()));
        QVERIFY(call(root(), "showPage", {2}));
        QCOMPARE(opened.count(), 1);
        // Each time entry holds two times with && between them: the latest raise and the start.
        // The advice comes in one flat run for all alarms, and the last argument says how many
        // entries each alarm takes: 2 and 1 give a and b to the first row and c to the second.
        QVERIFY(call(root(), "updateTableData",
                     {QVariantList{QStringLiteral("17/12/2026 10:40:02&&17/12/2026 10:31:00"),
                                   QStringLiteral("16/12/2026 18:02:10&&16/12/2026 17:58:00")},
                      QVariantList{QStringLiteral("Sem conexão de rede"), QStringLiteral("Pouca bateria")},
                      QVariantList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1")},
                      QVariantList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
                      QVariantList{2, 1}, QVariantList{2, 1}}));
        QCOMPARE(named(QStringLiteral("alarmList"))->property("count").toInt(), 2);
        const QVariantList rows = scenekit::plain(root()->property("alarmRows")).toList();
        QCOMPARE(rows.size(), 2);
        // The second row is the one to check: its advice is right only if the two entries of the
        // first row were skipped.
        const QVariantMap second = scenekit::plain(rows.at(1)).toMap();
        QCOMPARE(second.value(QStringLiteral("raised")).toString(), QStringLiteral("16/12/2026 18:02:10"));
        QCOMPARE(second.value(QStringLiteral("since")).toString(), QStringLiteral("16/12/2026 17:58:00"));
        QCOMPARE(scenekit::plain(second.value(QStringLiteral("advice"))).toStringList(), QStringList{"c"});
    }

    void unreadableDeviceIsShownUntilTheNextRead()
    {
        QObject* title = named(QStringLiteral("unreadableTitle"));
        // The read time comes without seconds here and the label is expected to show :00, so both
        // forms look alike in the window.
        const QVariantList information{QStringLiteral("900004019"),
                                       QStringLiteral("01.05.00"),
                                       QStringLiteral("17/12/2026 10:45"),
                                       QStringLiteral("Desbloqueado"),
                                       3,
                                       QStringLiteral("ALTO")};
        QVERIFY(call(root(), "update_information", one(information)));
        QVERIFY(!isShown(title));
        QCOMPARE(named(QStringLiteral("lastReadLabel"))->property("text").toString(),
                 QStringLiteral("17/12/2026 10:45:00"));
        // No configuration has come yet, so the limit shown is the scene's own starting value of
        // 100.
        QCOMPARE(named(QStringLiteral("pendingLabel"))->property("text").toString(),
                 QStringLiteral("3 (limite: 100)"));
        // The service's receipt limit comes with its configuration.
        QVERIFY(call(named(QStringLiteral("DataManager")), "updateConfigData",
                     one({40, 1, 5, 0, 200, 1, 30, 1, 1, 0, 7, 1, 10, 1, QStringLiteral("x"), 0})));
        QCOMPARE(named(QStringLiteral("pendingLabel"))->property("text").toString(),
                 QStringLiteral("3 (limite: 40)"));

        // A failed read brings no values. The device is marked as unreadable while the time of the
        // last good read stays, so the user can tell how old the shown data is.
        QVERIFY(call(root(), "update_monitor_unnable_read"));
        QVERIFY(isShown(title));
        QVERIFY(named(QStringLiteral("deviceLabel"))
                    ->property("text")
                    .toString()
                    .endsWith(QLatin1String("sem leitura")));
        QCOMPARE(named(QStringLiteral("lastReadLabel"))->property("text").toString(),
                 QStringLiteral("17/12/2026 10:45:00"));

        // The next good read has to take back both the title and the addition to the device label.
        QVERIFY(call(root(), "update_information", one(information)));
        QVERIFY(!isShown(title));
        QVERIFY(!named(QStringLiteral("deviceLabel"))
                     ->property("text")
                     .toString()
                     .contains(QLatin1String("sem leitura")));
    }

    // -1 stands for a device not identified yet, which is a state of its own and not shown as one
    // of the two kinds.
    void headerShowsTheDeviceKind_data()
    {
        QTest::addColumn<int>("device");
        QTest::addColumn<QString>("shown");
        QTest::newRow("unknown") << -1 << QStringLiteral("Equipamento não identificado");
        QTest::newRow("SAT") << 0 << QStringLiteral("SAT");
        QTest::newRow("MF-e") << 1 << QStringLiteral("MF-e");
    }
    void headerShowsTheDeviceKind()
    {
        QFETCH(int, device);
        QFETCH(QString, shown);
        // The program tells the kind in two places, the header's manager and the root. The label
        // and the MF-e group are checked after both calls.
        QVERIFY(call(named(QStringLiteral("HeaderManager")), "setDevice", {device}));
        QVERIFY(call(root(), "setDevice", {device}));
        QCOMPARE(named(QStringLiteral("deviceLabel"))->property("text").toString(), shown);
        QCOMPARE(isShown(named(QStringLiteral("mfeGroup"))), device == 1);
    }

    // Every view, and every tab of the technician's area, at the window sizes
    // the program chooses on 1024x768, 1366x768 and 1920x1080 screens, on the
    // smallest one, and narrowed by hand to 800 px: no warning (checked at the
    // end of each row), nothing out of its box, no neighbours overlapping.
    void everyViewFitsAtEverySize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("sizeClass");
        QTest::newRow("1024x768 screen") << 1016 << 690 << 11;
        QTest::newRow("1366x768 screen") << 1276 << 692 << 12;
        QTest::newRow("1920x1080 screen") << 1276 << 695 << 12;
        QTest::newRow("800x600 screen") << 792 << 560 << 8;
        QTest::newRow("narrowed to 800 px") << 800 << 695 << 12;
    }
    void everyViewFitsAtEverySize()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, sizeClass);
        auto* window = qobject_cast<QQuickWindow*>(root());
        // The size class and the size are set directly, not through startup(), which would fit the
        // window to the screen the test runs on. This also allows pairs such as class 12 at 800
        // px, a window made narrower by hand.
        root()->setProperty("sizeClass", sizeClass);
        window->resize(width, height);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Long texts are filled in before measuring, because short ones would fit almost anywhere.
        fillEveryView();

        const struct {
            int page;
            int tab;
            const char* name;
        } views[] = {{0, 0, "statusPage"}, {1, 0, "cupomPage"}, {2, 0, "alarmPage"}, {3, 0, "adminPage"},
                     {3, 1, "adminPage"},  {3, 2, "adminPage"}, {3, 3, "adminPage"}, {3, 4, "adminPage"},
                     {3, 5, "adminPage"}};
        QStringList everyView; // what is wrong, view by view
        for (const auto& view : views) {
            QVERIFY(call(root(), "showPage", {view.page}));
            // The tab number matters on the technician's page alone, with its six tabs; for the
            // other pages it stands at 0.
            if (view.page == 3)
                named(QStringLiteral("adminTabs"))->setProperty("currentIndex", view.tab);
            auto* page = qobject_cast<QQuickItem*>(named(QString::fromLatin1(view.name)));
            QVERIFY(page);
            QStringList problems;
            // Once laid out and the scroll bars settled (a slow run takes longer).
            (void)QTest::qWaitFor(
                [&] {
                    // Each round starts over, otherwise a problem from a half-finished layout
                    // would remain after it had settled.
                    problems.clear();
                    collectOverflow(page, page, problems);
                    collectCollisions(page, problems);
                    // The window as a whole is included, as the header and the navigation lie
                    // outside the page.
                    collectCollisions(window->contentItem(), problems);
                    // Every button is in sight, or a scroll bar that shows says there is more.
                    QList<QRectF> bars;
                    // The bars are gathered anew in each round, as they move and appear with the
                    // layout.
                    collectShownBars(page, bars);
                    collectUnreachableButtons(page, problems, bars);
                    return problems.isEmpty();
                },
                5000);
            // Collected instead of failing at once, so one run lists the problems of all nine
            // views.
            if (!problems.isEmpty())
                everyView << QStringLiteral("page %1, tab %2: %3")
                                 .arg(view.page)
                                 .arg(view.tab)
                                 .arg(problems.join(QStringLiteral("; ")));
        }
        QVERIFY2(everyView.isEmpty(), qPrintable(everyView.join(QStringLiteral(" | "))));
    }

    void receiptRowsShowOutcomeAndCancelled()
    {
        QVERIFY(call(root(), "showPage", {1}));
        // One receipt for each outcome, in the order newest first. The cancelled one is authorised
        // as well: the cancellation is shown by a mark and not by the colour.
        const QVariantList rows{QVariant(receiptRow(9, QStringLiteral("999 - Rejeição: Erro não catalogado"),
                                                    QStringLiteral("rejeitado"))),
                                QVariant(receiptRow(8, QStringLiteral("124 - Adiar transmissão do CF-e"),
                                                    QStringLiteral("processando"))),
                                QVariant(receiptRow(7, QStringLiteral("101 - CF-e-SAT de cancelamento processado com sucesso"),
                                                    QStringLiteral("autorizado"), true))};
        QVERIFY(call(named(QStringLiteral("CupomManager")), "setTableContent",
                     {QVariant(rows), QVariant(QVariantList{rows.at(1)}),
                      QVariant(QVariantList{rows.at(0), rows.at(2)})}));
        auto* window = qobject_cast<QQuickWindow*>(root());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTest::qWait(30);
        // In the order of the rows: rejected, in process, authorised.
        const QStringList colours{root()->property("danger").value<QColor>().name(),
                                  root()->property("warn").value<QColor>().name(),
                                  root()->property("ok").value<QColor>().name()};
        QSet<QString> seen;
        for (int i = 0; i < 3; ++i) {
            QQuickItem* row = findItem(window->contentItem(), QStringLiteral("cupomRow%1").arg(i));
            // The names of the parts are the same in every row, so they are searched below the row
            // and not in the whole window.
            QVERIFY(row);
            // Newest first, as given; each coloured by its outcome.
            QCOMPARE(findItem(row, QStringLiteral("outcomeDot"))->property("color").value<QColor>().name(),
                     colours.at(i));
            QCOMPARE(findItem(row, QStringLiteral("cancelledMark"))->isVisible(), i == 2);
            seen.insert(colours.at(i));
        }
        // Three different colours. Were two of them equal, the checks above could pass with
        // outcomes the user cannot tell apart.
        QCOMPARE(seen.size(), 3);

        // A chosen row's key shows whole and goes to the clipboard.
        QVERIFY(clickRow(1));
        QCOMPARE(named(QStringLiteral("cupomKeyField"))->property("text").toString(), receiptKey(8));
        QVERIFY(click(named(QStringLiteral("copyKeyButton"))));
        QCOMPARE(QGuiApplication::clipboard()->text(), receiptKey(8));
        // Emptied in between, so the keyboard copy has to put the key there itself and cannot pass
        // on what the button left.
        QGuiApplication::clipboard()->clear();
        QTest::keySequence(window, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), receiptKey(8));
    }

    // The table is replaced as a whole at each refresh, so a choice kept by row number would jump
    // to another receipt. Receipt 43 starts in row 1; with 45 on top it moves to row 2, with 47
    // and 46 to row 3.
    void receiptChoiceFollowsTheReceipt_data()
    {
        QTest::addColumn<QList<int>>("refreshed"); // the table after the refresh, newest first
        QTest::addColumn<int>("row");              // the chosen receipt's row then, -1 gone
        QTest::newRow("a new sale on top") << QList<int>{45, 44, 43, 42} << 2;
        QTest::newRow("two new sales") << QList<int>{47, 46, 44, 43, 42} << 3;
        QTest::newRow("the same table") << QList<int>{44, 43, 42} << 1;
        // When the receipt is no longer in the table the choice is dropped, and must not pass to
        // the one now in its place.
        QTest::newRow("the receipt gone") << QList<int>{45, 44, 42} << -1;
        QTest::newRow("the table emptied") << QList<int>{} << -1;
    }
    void receiptChoiceFollowsTheReceipt()
    {
        QFETCH(QList<int>, refreshed);
        QFETCH(int, row);
        QVERIFY(call(root(), "showPage", {1}));
        QVERIFY(setReceipts({44, 43, 42}));
        QVERIFY(clickRow(1));
        QCOMPARE(shownKey(), receiptKey(43));

        QVERIFY(setReceipts(refreshed));
        QObject* list = named(QStringLiteral("cupomList"));
        // The list sets its current row after the new rows are in, so the index is polled.
        QTRY_COMPARE(list->property("currentIndex").toInt(), row);
        QObject* page = named(QStringLiteral("cupomPage"));
        QCOMPARE(page->property("chosenKey").toString(), row < 0 ? QString() : receiptKey(43));
        QCOMPARE(isShown(named(QStringLiteral("copyKeyButton"))), row >= 0);
        if (row < 0) {
            // Nothing chosen: a copy puts nothing on the clipboard.
            QGuiApplication::clipboard()->setText(QStringLiteral("antes"));
            QTest::keySequence(qobject_cast<QQuickWindow*>(root()), QKeySequence::Copy);
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("antes"));
            return;
        }
        QCOMPARE(shownKey(), receiptKey(43));
        QVERIFY(click(named(QStringLiteral("copyKeyButton"))));
        QCOMPARE(QGuiApplication::clipboard()->text(), receiptKey(43));
        // The arrows go on from the chosen receipt, in the new order.
        QTest::keyClick(qobject_cast<QQuickWindow*>(root()), Qt::Key_Down);
        QCOMPARE(shownKey(), receiptKey(42));
    }

    void copyAfterAClickOnARow()
    {
        QVERIFY(call(root(), "showPage", {1}));
        QVERIFY(setReceipts({44, 43, 42}));
        QGuiApplication::clipboard()->clear();
        // Row 2 is receipt 42. The click has to choose the row and also give the list the
        // keyboard, or the shortcut would go elsewhere.
        QVERIFY(clickRow(2));
        // The list holds the keyboard and shows it.
        QObject* list = named(QStringLiteral("cupomList"));
        QVERIFY(list->property("activeFocus").toBool());
        QTRY_VERIFY(named(QStringLiteral("focusRing"))->property("visible").toBool());
        QTest::keySequence(qobject_cast<QQuickWindow*>(root()), QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), receiptKey(42));
    }

    // A receipt whose number equals the search comes first; then come the others whose key holds
    // the text, in table order. Spaces and the case of letters do not count. The fixed part of the
    // keys is the same for all, so a piece of it finds every receipt.
    void receiptSearchFindsTheNumberAndAnyPartOfTheKey_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QList<int>>("found");
        QTest::newRow("empty") << "" << QList<int>{1042, 420, 42, 7};
        // Every key has a 7 in its fixed part, so all four are found and receipt 7 is moved to the
        // front.
        QTest::newRow("a number, first") << "7" << QList<int>{7, 1042, 420, 42};
        QTest::newRow("a number with zeros") << "000420" << QList<int>{420};
        // Read as a number this is 42, which therefore leads. The key of 420 ends in 00000420 and
        // holds the same six digits, so it is found too; 1042 ends in 00001042 and is not.
        QTest::newRow("the key's end") << "000042" << QList<int>{42, 420};
        QTest::newRow("a key part of six digits") << "234567" << QList<int>{1042, 420, 42, 7};
        QTest::newRow("a key part with the number") << "0042" << QList<int>{42, 420};
        QTest::newRow("the key's start, any case") << "cfe3526" << QList<int>{1042, 420, 42, 7};
        QTest::newRow("grouped as printed") << "3526 1212 3456" << QList<int>{1042, 420, 42, 7};
        QTest::newRow("nothing") << "99999" << QList<int>{};
    }
    void receiptSearchFindsTheNumberAndAnyPartOfTheKey()
    {
        QFETCH(QString, search);
        QFETCH(QList<int>, found);
        QVERIFY(call(root(), "showPage", {1}));
        QVERIFY(setReceipts({1042, 420, 42, 7}));
        named(QStringLiteral("cupomSearch"))->setProperty("text", search);
        // Read from the page's own rows and not from the delegates, so receipts outside the
        // visible part of the list are compared too.
        QList<int> numbers;
        const QVariantList rows = scenekit::plain(named(QStringLiteral("cupomPage"))->property("rows")).toList();
        for (const QVariant& row : rows)
            numbers << scenekit::plain(row).toList().value(0).toInt();
        QCOMPARE(numbers, found);
    }

    // 1042 and 42 are in process, 420 and 7 are done. Searching 000042 finds 42 and 420, one in
    // each group.
    void tabsCountTheFoundReceipts_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("tabs");
        QTest::newRow("no search") << "" << QStringList{"Todos (4)", "Em processamento (2)", "Concluídos (2)"};
        QTest::newRow("two found, one in each") << "000042"
                                                << QStringList{"Todos (2)", "Em processamento (1)", "Concluídos (1)"};
        QTest::newRow("one found, done") << "000420"
                                         << QStringList{"Todos (1)", "Em processamento (0)", "Concluídos (1)"};
        QTest::newRow("nothing found") << "99999"
                                       << QStringList{"Todos (0)", "Em processamento (0)", "Concluídos (0)"};
    }
    // While a search is typed, each tab says how many of the receipts found it holds.
    void tabsCountTheFoundReceipts()
    {
        QFETCH(QString, search);
        QFETCH(QStringList, tabs);
        QVERIFY(call(root(), "showPage", {1}));
        QVariantList all, processing, processed;
        for (int number : {1042, 420, 42, 7}) {
            const bool inProcess = number == 1042 || number == 42;
            const QVariantList row = receiptRow(number, QStringLiteral("100 - Autorizado o uso do CF-e"),
                                                inProcess ? QStringLiteral("processando") : QStringLiteral("autorizado"));
            all << QVariant(row);
            (inProcess ? processing : processed) << QVariant(row);
        }
        QVERIFY(call(named(QStringLiteral("CupomManager")), "setTableContent",
                     {QVariant(all), QVariant(processing), QVariant(processed)}));
        named(QStringLiteral("cupomSearch"))->setProperty("text", search);
        QObject* bar = named(QStringLiteral("cupomTabs"));
        QStringList shown;
        // The tab buttons are asked from the bar by index. An entry that is missing gives an empty
        // text, which shows up in the comparison.
        for (int i = 0; i < bar->property("count").toInt(); ++i) {
            QQuickItem* tab = nullptr;
            QVERIFY(QMetaObject::invokeMethod(bar, "itemAt", Q_RETURN_ARG(QQuickItem*, tab), Q_ARG(int, i)));
            shown << (tab ? tab->property("text").toString() : QString());
        }
        QCOMPARE(shown, tabs);
    }

    // "Copiada" stands beside the key that was copied, and only while it is shown.
    void copiedNoteBelongsToTheCopiedKey()
    {
        QVERIFY(call(root(), "showPage", {1}));
        QVERIFY(setReceipts({44, 43, 42}));
        QObject* note = named(QStringLiteral("copiedNote"));
        // Choosing a receipt copies nothing, so no note may appear yet.
        QVERIFY(clickRow(1));
        QVERIFY(!isShown(note));
        QVERIFY(click(named(QStringLiteral("copyKeyButton"))));
        QVERIFY(isShown(note));
        // The note is about a key and not about the field: with another key on show it would claim
        // a copy that was not made.
        QVERIFY(clickRow(2));
        QCOMPARE(named(QStringLiteral("cupomKeyField"))->property("text").toString(), receiptKey(42));
        QVERIFY(!isShown(note));
        // Back on the copied receipt while the note still stands.
        QVERIFY(clickRow(1));
        QVERIFY(isShown(note));
        // Copying the same key again keeps the note, here by the keyboard instead of the button.
        QTest::keySequence(qobject_cast<QQuickWindow*>(root()), QKeySequence::Copy);
        QVERIFY(isShown(note));
        QVERIFY(clickRow(0));
        QVERIFY(!isShown(note));
        // A copy of another key moves the note to that key.
        QTest::keySequence(qobject_cast<QQuickWindow*>(root()), QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), receiptKey(44));
        QVERIFY(isShown(note));
    }

    // The window can be hidden by a button of its own, so walking through it with the keyboard
    // must not trigger that by accident. The focus ring has to show where the keyboard is.
    void keyboardShowsFocusAndNeverHidesTheWindow()
    {
        auto* window = qobject_cast<QQuickWindow*>(root());
        QVERIFY(call(root(), "trigger_icon_status", {0, 1}));
        window->show();
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QObject* ring = named(QStringLiteral("focusRing"));
        QVERIFY(ring);
        // Tab through the whole window, pressing Enter and Space on the way.
        bool ringShown = false;
        // Twelve steps are enough to meet the navigation entries. The ring need not be seen at
        // every step, but at least once.
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(window, Qt::Key_Tab);
            ringShown = ringShown || ring->property("visible").toBool();
            QVERIFY(window->isVisible());
            // Enter and Space are pressed only on the navigation entries, which are harmless to
            // activate.
            if (window->activeFocusItem() && window->activeFocusItem()->inherits("QQuickItemDelegate")) {
                QTest::keyClick(window, Qt::Key_Return);
                QTest::keyClick(window, Qt::Key_Space);
                QVERIFY(window->isVisible());
            }
        }
        QVERIFY(ringShown);
        // The hide button is left out of the Tab order, so it cannot be reached by this walk at
        // all.
        QVERIFY(!named(QStringLiteral("hideButton"))->property("activeFocusOnTab").toBool());

        // Técnico opens with the password field ready for typing.
        QVERIFY(call(root(), "showPage", {3}));
        QTRY_COMPARE(window->activeFocusItem(), qobject_cast<QQuickItem*>(named(QStringLiteral("adminPasswordField"))));
    }

    // The steps are played in order, and the mark shows what is known at the end. Without the
    // link, or before the first read after it came back, nothing current is known, so the mark is
    // neutral however good or bad the last read was.
    void stateMarkIsNeutralWithoutAFreshRead_data()
    {
        QTest::addColumn<QStringList>("steps"); // "up", "down", "read", "unreadable", "critical", "warning"
        QTest::addColumn<int>("level");         // -1 neutral, 0 well, 1 warning, 2 critical
        QTest::addColumn<QString>("alarmLine"); // the standing alarms' line, empty when hidden
        const QString active = QStringLiteral("Alarme crítico ativo: veja Alarmes.");
        const QString lastRead = QStringLiteral("Alarme crítico na última leitura: veja Alarmes.");
        QTest::newRow("nothing yet") << QStringList{} << -1 << QString();
        QTest::newRow("link up, no read yet") << QStringList{"up"} << -1 << QString();
        QTest::newRow("a read") << QStringList{"up", "read"} << 0 << QString();
        QTest::newRow("the service down") << QStringList{"up", "read", "down"} << -1 << QString();
        QTest::newRow("back, no read yet") << QStringList{"up", "read", "down", "up"} << -1 << QString();
        QTest::newRow("back and read") << QStringList{"up", "read", "down", "up", "read"} << 0 << QString();
        QTest::newRow("a critical alarm") << QStringList{"up", "read", "critical"} << 2 << active;
        // The mark goes neutral, but the alarm line stays, worded as belonging to the last read.
        QTest::newRow("down with a critical alarm") << QStringList{"up", "read", "critical", "down"} << -1 << lastRead;
        QTest::newRow("device unreadable") << QStringList{"up", "read", "unreadable"} << 2 << QString();
        QTest::newRow("down, device unreadable") << QStringList{"up", "unreadable", "down"} << -1 << QString();
        // The read that finds every condition back in bounds raises nothing.
        QTest::newRow("critical, then a read without it")
            << QStringList{"up", "read", "critical", "read"} << 0 << QString();
        // The critical alarm was raised with the earlier read and the warning with the later one,
        // so only the warning still stands and the level falls from 2 to 1.
        QTest::newRow("critical and a warning, then a read with the warning alone")
            << QStringList{"up", "read", "critical", "read", "warning"} << 1
            << QStringLiteral("Alarmes ativos: veja Alarmes.");
        QTest::newRow("critical raised again with the next read")
            << QStringList{"up", "read", "critical", "read", "critical"} << 2 << active;
        QTest::newRow("unreadable, then a good read") << QStringList{"up", "unreadable", "read"} << 0 << QString();
    }
    void stateMarkIsNeutralWithoutAFreshRead()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, level);
        QFETCH(QString, alarmLine);
        const QVariantList information{QStringLiteral("900004019"), QStringLiteral("01.05.00"),
                                       QStringLiteral("17/12/2026 10:45:00"), QStringLiteral("Desbloqueado"), 3,
                                       QStringLiteral("ALTO")};
        // The alarm history as the tray keeps it: one row per alarm and start, its raise
        // time that of the latest raise (a minute per read).
        QMap<QString, QString> raised; // text -> raised
        int minute = 45;
        // Raises one alarm and hands over the whole history, as updateTableData replaces the
        // table. An alarm raised again keeps its row and its start and only gets a newer raise
        // time, while the others keep their old one.
        auto raise = [&](const QString& text) {
            raised[text] = QStringLiteral("17-12-2026 10:%1:01").arg(minute);
            QVariantList times, texts, categories, counts;
            for (auto it = raised.cbegin(); it != raised.cend(); ++it) {
                times << it.value() + QStringLiteral("&&17-12-2026 09:00:00");
                texts << it.key();
                // 0 is the critical category, and the other alarm falls under 1, an ordinary
                // warning.
                categories << (it.key() == QLatin1String("SAT bloqueado") ? 0 : 1);
                counts << 0;
            }
            return call(root(), "updateTableData", {times, texts, QVariantList{}, QVariantList{}, categories, counts});
        };
        for (const QString& step : steps) {
            if (step == QLatin1String("up") || step == QLatin1String("down")) {
                QVERIFY(call(root(), "trigger_icon_status", {0, step == QLatin1String("up") ? 1 : 0}));
            } else if (step == QLatin1String("read")) {
                // Each read moves the minute on, so alarms raised after it carry a later time than
                // those of the read before: a critical alarm raised at 10:46:01 is left at that
                // time when a warning comes at 10:47:01 after the next read.
                ++minute;
                QVERIFY(call(root(), "update_information", one(information)));
            } else if (step == QLatin1String("unreadable")) {
                ++minute;
                QVERIFY(call(root(), "update_monitor_unnable_read"));
            } else if (step == QLatin1String("critical")) {
                // An alarm step follows the read that found it, the order in which the program
                // sends them.
                QVERIFY(raise(QStringLiteral("SAT bloqueado")));
            } else {
                QVERIFY(raise(QStringLiteral("Pouca bateria")));
            }
        }
        QObject* mark = named(QStringLiteral("stateMark"));
        QCOMPARE(mark->property("level").toInt(), level);
        // Neutral says so, and is never the colour of all well.
        QCOMPARE(isShown(named(QStringLiteral("stateMarkCaption"))), level == -1);
        QCOMPARE(named(QStringLiteral("stateMarkCaption"))->property("text").toString(), QStringLiteral("sem leitura"));
        // The colour of all well belongs to level 0 alone. The comparison of the two booleans also
        // requires that level 0 does use it.
        QCOMPARE(mark->property("color").value<QColor>() == root()->property("ok").value<QColor>(), level == 0);
        // A critical alarm of a read that is not the current link's is not said to be active.
        QObject* line = named(QStringLiteral("standingAlarmsLabel"));
        QCOMPARE(isShown(line), !alarmLine.isEmpty());
        if (!alarmLine.isEmpty())
            QCOMPARE(line->property("text").toString(), alarmLine);
    }

    // Covers each known category, the device's own messages at -1, and a number the scene does not
    // know, which has to fall back to a colour that is fit as well.
    void alarmTagsNeverTakeTheAllWellColour_data()
    {
        QTest::addColumn<int>("category");
        QTest::newRow("device") << -1;
        QTest::newRow("critical") << 0;
        QTest::newRow("power") << 1;
        QTest::newRow("network") << 2;
        QTest::newRow("fiscal") << 3;
        QTest::newRow("unknown") << 9;
    }
    void alarmTagsNeverTakeTheAllWellColour()
    {
        QFETCH(int, category);
        QVERIFY(call(root(), "updateTableData",
                     {QVariantList{QStringLiteral("17-12-2026 10:46:01&&17-12-2026 10:46:00")},
                      QVariantList{QStringLiteral("Alarme")}, QVariantList{}, QVariantList{}, QVariantList{category},
                      QVariantList{0}}));
        // The list creates its rows when the page is shown in a visible window, so the tag is
        // searched after that.
        QVERIFY(call(root(), "showPage", {2}));
        QQuickWindow* window = shownWindow();
        QVERIFY(window);
        QQuickItem* row = findItem(window->contentItem(), QStringLiteral("alarmRow0"));
        QVERIFY(row);
        QQuickItem* tag = findItem(row, QStringLiteral("alarmTag"));
        QVERIFY(tag);
        const QColor colour = tag->property("color").value<QColor>();
        const QColor ok = root()->property("ok").value<QColor>();
        QVERIFY2(colour != ok, qPrintable(colour.name()));
        // Not a green of any shade either, and white text on it stays readable (WCAG AA).
        QVERIFY2(!(colour.hslHue() >= 75 && colour.hslHue() <= 165 && colour.hslSaturation() > 40), qPrintable(colour.name()));
        // The relative luminance of WCAG: each channel is turned from its sRGB value into linear
        // light and then weighted, green the most.
        auto luminance = [](const QColor& c) {
            auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        // White has a luminance of 1, so the contrast is (1 + 0.05) / (L + 0.05). The limit of 4.5
        // allows a luminance of up to about 0.183.
        const double contrast = 1.05 / (luminance(colour) + 0.05);
        QVERIFY2(contrast >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(colour.name()).arg(contrast)));
    }

    void alarmBadgeCountsUnseenAndMarkFollowsWorstAlarm()
    {
        auto* window = qobject_cast<QQuickWindow*>(root());
        window->show();
        QObject* mark = named(QStringLiteral("stateMark"));
        const QVariantList information{QStringLiteral("900004019"), QStringLiteral("01.05.00"),
                                       QStringLiteral("17/12/2026 10:45:00"), QStringLiteral("Desbloqueado"), 3,
                                       QStringLiteral("ALTO")};
        QVERIFY(call(root(), "trigger_icon_status", {0, 1}));
        QVERIFY(call(root(), "update_information", one(information)));
        QCOMPARE(mark->property("level").toInt(), 0);
        // The alarms here come without advice, so every count is 0; the list still needs one entry
        // per alarm.
        auto table = [&](const QVariantList& times, const QVariantList& texts, const QVariantList& categories) {
            QVariantList counts;
            for (int i = 0; i < times.size(); ++i)
                counts << 0;
            return call(root(), "updateTableData", {times, texts, QVariantList{}, QVariantList{}, categories, counts});
        };
        // A warning, then a critical alarm raised with the next read.
        QVERIFY(table({QStringLiteral("17-12-2026 10:45:01&&17-12-2026 09:00:00")}, {QStringLiteral("Pouca bateria")},
                      {1}));
        // A new alarm raises the badge and the mark together. They part ways later: looking at the
        // page clears the badge, but the mark follows the alarms that still stand.
        QCOMPARE(root()->property("unseenAlarms").toInt(), 1);
        QCOMPARE(mark->property("level").toInt(), 1);
        // The read comes before the alarms it found, so both rows of the next table belong to it,
        // having the same raise time.
        QVERIFY(call(root(), "update_information", one(information)));
        QVERIFY(table({QStringLiteral("17-12-2026 10:46:01&&17-12-2026 10:46:00"),
                       QStringLiteral("17-12-2026 10:46:01&&17-12-2026 09:00:00")},
                      {QStringLiteral("SAT bloqueado"), QStringLiteral("Pouca bateria")}, {0, 1}));
        QCOMPARE(root()->property("unseenAlarms").toInt(), 2);
        QCOMPARE(mark->property("level").toInt(), 2);
        QVERIFY(findItem(window->contentItem(), QStringLiteral("alarmBadge"))->isVisible());

        // Seen on the alarm view; a repeat of a seen alarm is no new one.
        QVERIFY(call(root(), "showPage", {2}));
        // Opening the alarm page counts as having seen everything in the table.
        QCOMPARE(root()->property("unseenAlarms").toInt(), 0);
        QVERIFY(call(root(), "showPage", {0}));
        QVERIFY(call(root(), "update_information", one(information)));
        // The battery alarm has a newer raise time but the same start, so it is the one already
        // seen. Only a new start would count as a new alarm.
        QVERIFY(table({QStringLiteral("17-12-2026 10:47:01&&17-12-2026 09:00:00"),
                       QStringLiteral("17-12-2026 10:46:01&&17-12-2026 10:46:00")},
                      {QStringLiteral("Pouca bateria"), QStringLiteral("SAT bloqueado")}, {1, 0}));
        QCOMPARE(root()->property("unseenAlarms").toInt(), 0);
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("alarmBadge"))->isVisible());
        // Two reads without the critical alarm: only the warning still stands.
        QVERIFY(call(root(), "update_information", one(information)));
        QVERIFY(table({QStringLiteral("17-12-2026 10:48:01&&17-12-2026 09:00:00"),
                       QStringLiteral("17-12-2026 10:46:01&&17-12-2026 10:46:00")},
                      {QStringLiteral("Pouca bateria"), QStringLiteral("SAT bloqueado")}, {1, 0}));
        QCOMPARE(mark->property("level").toInt(), 1);
        // One date-time form in what the window shows.
        const QVariantMap first = scenekit::plain(scenekit::plain(root()->property("alarmRows")).toList().at(0)).toMap();
        // The program sends these times with hyphens in the date and the device's times come with
        // slashes; the rows have to use slashes throughout.
        QCOMPARE(first.value(QStringLiteral("raised")).toString(), QStringLiteral("17/12/2026 10:48:01"));
        QCOMPARE(first.value(QStringLiteral("since")).toString(), QStringLiteral("17/12/2026 09:00:00"));
    }

private:
    // Long and realistic content in every view.
    void fillEveryView()
    {
        // A QVERIFY that fails here ends this function only, and the views would then be measured
        // half filled; the test is reported as failed in any case. The link comes first, since the
        // unlocking at the end depends on it.
        QVERIFY(call(root(), "trigger_icon_status", {0, 1}));
        // The MF-e is the kind with more to show: its own group on the status page and the longer
        // network form.
        QVERIFY(call(root(), "setDevice", {1}));
        QVERIFY(call(named(QStringLiteral("HeaderManager")), "setDevice", {1}));
        // The state text is long on purpose, as it has to share its line with other parts of the
        // page.
        QVERIFY(call(root(), "update_information",
                     one({QStringLiteral("900004019"), QStringLiteral("01.05.00"), QStringLiteral("17/12/2026 10:45:00"),
                          QStringLiteral("Bloqueio autônomo por falta de comunicação com a SEFAZ"), 12,
                          QStringLiteral("BAIXO")})));
        QVERIFY(call(root(), "update_network",
                     one({QStringLiteral("Desbloqueado"), QStringLiteral("IPFIX"), QStringLiteral("192.168.100.200"),
                          QStringLiteral("00:11:22:33:44:55"), QStringLiteral("255.255.255.0"),
                          QStringLiteral("192.168.100.1"), QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")})));
        QVERIFY(call(root(), "update_intern",
                     one({QStringLiteral("2 GB"), QStringLiteral("1 GB"), QStringLiteral("17/12/2026-10:45:00"),
                          QStringLiteral("01.05.00"), QStringLiteral("00.07"), QStringLiteral("BAIXO")})));
        // receiptKey(123456) fills all six digits of the number, and the keys are long texts
        // without a space to break at.
        QVERIFY(call(root(), "update_fisco",
                     one({QStringLiteral("1"), receiptKey(123456), receiptKey(1), receiptKey(2),
                          QStringLiteral("17/12/2026-10:45:00"), QStringLiteral("17/12/2026-10:45:00"),
                          QStringLiteral("01/01/2025"), QStringLiteral("01/01/2030")})));
        QVERIFY(call(root(), "update_mfe",
                     one({QStringLiteral("Baixo"), QStringLiteral("12"), QStringLiteral("Modem SIMCard 1"),
                          QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("Bateria"), QStringLiteral("x"),
                          QStringLiteral("y"), QStringLiteral("z")})));
        QVariantList rows;
        for (int i = 1; i <= 6; ++i)
            rows << QVariant(receiptRow(i,
                                        QStringLiteral("539 - Rejeição: Duplicidade de CF-e-SAT, com diferença na "
                                                       "Chave de Acesso [99999999999999999999999999999999999999999]"),
                                        i % 3 == 0 ? QStringLiteral("rejeitado") : QStringLiteral("processando"),
                                        i == 2));
        QVERIFY(call(named(QStringLiteral("CupomManager")), "setTableContent",
                     {QVariant(rows), QVariant(rows), QVariant(QVariantList{})}));
        // The second alarm has no start time, only a dash. The counts 2 and 2 share out the four
        // advice entries, the last of which is a long message.
        QVERIFY(call(root(), "updateTableData",
                     {QVariantList{QStringLiteral("17-12-2026 10:40:02&&17-12-2026 10:31:00"),
                                   QStringLiteral("17-12-2026 10:40:02&& - ")},
                      QVariantList{QStringLiteral("Tempo de comunicação alto"), QStringLiteral("Mensagem da SEFAZ")},
                      QVariantList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("1"), QStringLiteral("Mensagem")},
                      QVariantList{QStringLiteral("Verifique se os cabos de rede estão conectados"),
                                   QStringLiteral("Verifique se a parametrização de uso está correta"),
                                   QStringLiteral("Ligue para o suporte em caso de dúvida"),
                                   QStringLiteral("Contribuinte, a partir de 01/01/2027 os equipamentos com software "
                                                  "básico anterior à versão 02.00 deixam de transmitir")},
                      QVariantList{3, 0}, QVariantList{2, 2}}));
        // Unlocked at the end, so that the technician's page shows its tabs and not the password
        // panel; the configuration then fills the form just opened.
        QVERIFY(call(named(QStringLiteral("PasswordRequester")), "_response_status", {1}));
        QVERIFY(call(named(QStringLiteral("DataManager")), "updateConfigData",
                     one({100, 1, 5, 0, 200, 1, 30, 1, 1, 0, 7, 1, 10, 1, QStringLiteral("x"), 0})));
    }
};

// Supplies main() and the application object the scene needs. The generated file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(ProductSceneTest)
#include "tst_productscene.moc"
