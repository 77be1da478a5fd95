#pragma once
// The benchmarks' bare HTTP client, for their baselines: plain libcurl with one
// easy handle kept for every post (connections and TLS sessions reused, as a
// careful program keeps them), a JSON body with no Accept or Expect line, no
// proxy, HTTP/1.1, a 30 s bound, the reply read and dropped.

#include <curl/curl.h>

#include <cstddef>
#include <string>

class BarePoster {
public:
    // `caFile` names the certificate authority to trust for https; empty: the system's.
    explicit BarePoster(const std::string& url, const std::string& caFile = std::string())
        : m_url(url), m_caFile(caFile)
    {
        m_easy = curl_easy_init();
        m_headers = curl_slist_append(m_headers, "Content-Type: application/json");
        m_headers = curl_slist_append(m_headers, "Accept:");
        m_headers = curl_slist_append(m_headers, "Expect:");
        curl_easy_setopt(m_easy, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, 30000L);
        if (!m_caFile.empty())
            curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_caFile.c_str());
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &BarePoster::discard);
    }
    ~BarePoster()
    {
        curl_easy_cleanup(m_easy);
        curl_slist_free_all(m_headers);
    }
    BarePoster(const BarePoster&) = delete;
    BarePoster& operator=(const BarePoster&) = delete;

    // One post; true when the server answered 200.
    bool post(const char* body, std::size_t size)
    {
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
        long status = 0;
        return curl_easy_perform(m_easy) == CURLE_OK &&
               curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    }
    bool post(const std::string& body) { return post(body.data(), body.size()); }

private:
    static std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

    std::string m_url;
    std::string m_caFile;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
};
