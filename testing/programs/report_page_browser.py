#!/usr/bin/python3
"""The report page in Chromium as a phone shows it, clicked as a hurried
landlord clicks it.

    report_page_browser.py BASE_URL

Opens BASE_URL/report?period=month&since=<this month's first> in a window of
390 x 844: the page must not scroll sideways, groups come first and the
meters' total last, and the address is the period's. Then clicks the periods
and Earlier faster than the answers come and, once every report asked has
been answered, checks that the table, the CSV link and the address all name
the period asked last, as the CSV and bill links do. Prints one line per check; exits 0 when all hold, 1
when one does not, 77 when there is no Chromium driver to run.
"""
import datetime
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    print("no selenium")
    sys.exit(77)

DRIVER = "/usr/bin/chromedriver"
DEADLINE_S = 60


def wait_for(browser, what, script):
    """Polls `script` until it is true, for at most DEADLINE_S."""
    end = time.monotonic() + DEADLINE_S
    while time.monotonic() < end:
        if browser.execute_script(script):
            return
        time.sleep(0.05)
    raise AssertionError("waited %d s for %s" % (DEADLINE_S, what))


def main():
    base = sys.argv[1]
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    # A phone's screen: a desktop window is never narrower than 500 px.
    options.add_experimental_option("mobileEmulation",
                                    {"deviceMetrics": {"width": 390, "height": 844, "pixelRatio": 3}})
    profile = tempfile.TemporaryDirectory()
    options.add_argument("--user-data-dir=" + profile.name)
    try:
        browser = webdriver.Chrome(service=Service(DRIVER), options=options)
    except Exception as e:  # no driver, or one that does not match the browser
        print("no chromium driver: %s" % str(e).splitlines()[0] if str(e) else e)
        return 77
    failures = []

    def check(ok, line):
        print(("ok: " if ok else "FAILED: ") + line)
        if not ok:
            failures.append(line)

    try:
        today = datetime.date.today()
        month = today.replace(day=1).isoformat()
        browser.get(base + "/report?period=month&since=" + month)
        wait_for(browser, "the month's report", "return document.body.dataset.ready === '1'")
        source = browser.execute_script("return document.getElementById('report').dataset.source")
        check(source == "/api/v1/report?period=month&since=" + month, "the address's period is shown: " + source)
        widths = browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        check(widths[0] <= widths[1], "no sideways scrolling at 390 px: page %d px, window %d px" % tuple(widths))
        classes = browser.execute_script(
            "return Array.from(document.querySelectorAll('#report tbody tr')).map(r => r.className)")
        check(classes[:1] == ["group"] and classes[-1:] == ["total"],
              "groups first, the meters' total last: %s" % classes)

        # Clicks faster than the answers: each click asks a period at once,
        # and a year's report answers last (as a long one does), after the
        # day asked after it.
        browser.execute_script("""
            const real = window.fetch;
            window.answered = 0;
            window.fetch = (url, options) => real(url, options).then((answer) => new Promise((done) => {
                setTimeout(() => { window.answered += 1; done(answer); }, url.includes('period=year') ? 1500 : 0);
            }));
            const click = (selector) => document.querySelector(selector).click();
            click('#periods button[data-period=year]');
            click('#periods button[data-period=day]');
            click('#earlier');
            click('#periods button[data-period=year]');
            click('#periods button[data-period=week]');
            click('#periods button[data-period=day]');
            click('#earlier');
            click('#earlier');
        """)
        clicks = 8
        wait_for(browser, "every report asked to be answered", "return window.answered >= %d" % clicks)
        wanted = "period=day&since=" + (today - datetime.timedelta(days=2)).isoformat()
        state = browser.execute_script("""
            return [document.getElementById('report').dataset.source,
                    document.getElementById('csv').getAttribute('href'), location.search,
                    document.getElementById('bill').getAttribute('href')];
        """)
        check(state[0] == "/api/v1/report?" + wanted, "the table shows the period asked last: " + state[0])
        check(state[1] == "/api/v1/report?" + wanted + "&format=csv", "the CSV link is the same period: " + state[1])
        check(state[2] == "?" + wanted, "the address is the same period: " + state[2])
        check(state[3] == "/api/v1/bill?" + wanted + "&format=csv", "the bill link is the same period: " + state[3])
    finally:
        browser.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
