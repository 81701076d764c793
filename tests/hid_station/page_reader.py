#!/usr/bin/python3
"""page_reader.py URL PROFILE_DIR: the dashboard in headless Chromium (Debian's chromium and
chromium-driver, through python3-selenium), for a test to look at. It opens URL once, marks
the loaded page, answers {"ready": true}, and then answers each line of standard input with one
JSON line:

  look       what the page shows: the figures, the chart's bars and title, the stations and
             their slots, the failures, and whether it is still the page first loaded (a reload
             would lose the mark)
  shot PATH  a screenshot of the page, saved as PATH
"""
import json
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

LOOK = """
const text = id => document.getElementById(id).textContent;
const cells = row => Object.fromEntries([...row.cells].map(c => [c.className.split(' ')[0], c.textContent]));
return {
  same_page: window.pageReaderMark === 'loaded once',
  live: !document.getElementById('live').classList.contains('lost'),
  keys_free: text('keys-free'), keys_bound: text('keys-bound'), keys_stored: text('keys-stored'),
  run_out: text('run-out-at'),
  bars: [...document.querySelectorAll('#chart rect.bar')].map(
      bar => ({fill: bar.getAttribute('fill'), height: bar.getBBox().height,
               title: bar.textContent})),
  legend: [...document.querySelectorAll('#legend .name')].map(name => name.textContent),
  slots: [...document.querySelectorAll('#slots .slot')].map(
      tile => ({station: tile.dataset.station, slot: tile.dataset.slot,
                state: tile.querySelector('.state').textContent,
                chip: tile.querySelector('.chip').textContent,
                message: tile.querySelector('.message') ? tile.querySelector('.message').textContent : null})),
  stations: [...document.querySelectorAll('#slots .station-slots')].map(
      group => ({name: group.dataset.station, online: group.dataset.online === 'true',
                 status: group.querySelector('.station-status').textContent})),
  chart_title: document.querySelector('#chart-panel h2').textContent,
  live_text: text('live'),
  failures: [...document.querySelectorAll('#failures tr.failure')].map(cells),
};
"""


def main():
    url, profile = sys.argv[1], sys.argv[2]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1600,900",
                 "--force-device-scale-factor=1", "--lang=en-GB"):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        browser.get(url)
        browser.execute_script("window.pageReaderMark = 'loaded once';")
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            command, _, argument = line.strip().partition(" ")
            if command == "look":
                answer = browser.execute_script(LOOK)
            elif command == "shot":
                answer = {"saved": browser.save_screenshot(argument)}
            else:
                answer = {"error": "unknown command " + command}
            print(json.dumps(answer), flush=True)
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
