#!/usr/bin/python3
"""page_reader.py URL PROFILE_DIR: the dashboard in headless Chromium (Debian's chromium and
chromium-driver, through python3-selenium), for a test to look at. It opens URL once, marks
the loaded page, answers {"ready": true}, and then answers each line of standard input with one
JSON line:

  look       what the page shows: the figures, the chart's bars and title, the stations and
             their slots, the failures, and whether it is still the page first loaded (a reload
             would lose the mark)
  shot PATH  a screenshot of the page, saved as PATH
  fit WIDTH  the window made WIDTH px wide (16:9): every element whose text is cut or overflows its
             box (its scroll size past its own), and every label of the chart outside it

The browser's language is PAGE_LANG's (default en-GB).
"""
import json
import os
import sys
import time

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

FIT = """
const cut = [];
const name = el => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className && typeof el.className === 'string' ? '.' + el.className.split(' ')[0] : '');
for (const el of document.body.querySelectorAll('*')) {
  const style = getComputedStyle(el);
  // (A box that scrolls, as the list of failures does, shows the rest when scrolled.)
  if (el instanceof SVGElement || style.display === 'none' || style.display === 'inline' ||
      style.display === 'contents' || el.clientWidth === 0 || !el.textContent.trim() ||
      ['auto', 'scroll'].includes(style.overflowY) || ['auto', 'scroll'].includes(style.overflowX))
    continue;
  if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
    cut.push({element: name(el), text: el.textContent.trim().slice(0, 60),
              scroll: [el.scrollWidth, el.scrollHeight], box: [el.clientWidth, el.clientHeight]});
}
for (const svg of document.querySelectorAll('svg')) {
  const box = svg.getBoundingClientRect();
  for (const label of svg.querySelectorAll('text')) {
    const at = label.getBoundingClientRect();
    if (label.textContent.trim() && (at.left < box.left - 1 || at.right > box.right + 1 ||
                                     at.top < box.top - 1 || at.bottom > box.bottom + 1))
      cut.push({element: 'svg text', text: label.textContent.trim()});
  }
}
return {width: window.innerWidth, cut: cut};
"""


def main():
    url, profile = sys.argv[1], sys.argv[2]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1600,900",
                 "--force-device-scale-factor=1",
                 "--lang=" + os.environ.get("PAGE_LANG", "en-GB")):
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
            elif command == "fit":
                # A screen of 16:9, as the line's monitors are.
                width = int(argument)
                browser.set_window_size(width, width * 9 // 16)
                for _ in range(50):  # until the page has its new width
                    if browser.execute_script("return window.innerWidth") == width:
                        break
                    time.sleep(0.1)
                answer = browser.execute_script(FIT)
            elif command == "shot":
                answer = {"saved": browser.save_screenshot(argument)}
            else:
                answer = {"error": "unknown command " + command}
            print(json.dumps(answer), flush=True)
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
